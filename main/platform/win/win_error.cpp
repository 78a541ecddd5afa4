/*
 * Builds the two kinds of error of the Windows backend: its own, numbered by ErrorCode, and those
 * of system calls, which keep the system's code and add its text where it has one.
 */
#include "platform/win/win_error.h"

#include <windows.h>

#include "platform/win/text.h"

namespace sharecap::platform::win {

Error makeError(ErrorCode code, std::string description) {
  return Error{kErrorDomain, static_cast<std::int64_t>(code), std::move(description)};
}

std::string systemMessage(std::int64_t code) {
  wchar_t* buffer = nullptr;
  const DWORD length = FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
      nullptr, static_cast<DWORD>(code), 0, reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
  if (length == 0 || buffer == nullptr) return {};
  // The system allocated the buffer, so the text is copied out before LocalFree gives it back.
  std::wstring text(buffer, length);
  LocalFree(buffer);
  while (!text.empty() && (text.back() == L'\n' || text.back() == L'\r' || text.back() == L' ')) {
    text.pop_back();
  }
  return toUtf8(text);
}

// For "Open" and 0x80070005 the description starts "Open failed (0x80070005)", followed by the
// system's text after a colon.
Error systemError(std::string_view what, std::int64_t code) {
  std::string description(what);
  char hex[16];
  wsprintfA(hex, "0x%08lX", static_cast<unsigned long>(code));
  description += " failed (";
  description += hex;
  description += ")";
  if (const std::string words = systemMessage(code); !words.empty()) description += ": " + words;
  return Error{kSystemErrorDomain, code, std::move(description)};
}

}  // namespace sharecap::platform::win
