#pragma once

// Windows backend only.

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/error.h"

namespace sharecap::platform::win {

inline constexpr const char* kErrorDomain = "sharecap.windows";

// Codes within kErrorDomain. A system call's own failure keeps the system's code instead
// (an HRESULT, or a Win32 error), in the domain kSystemErrorDomain.
enum class ErrorCode : std::int64_t {
  noDisplay = 1,     // the system lists no display to capture
  displayGone = 2,   // the captured display was removed
  windowGone = 3,    // the captured window was closed
  notSupported = 4,  // what the stream was asked for is not there (sound without a source)
  noPicture = 5,     // no capture path gave a picture of the source
};

inline constexpr const char* kSystemErrorDomain = "sharecap.windows.system";

Error makeError(ErrorCode code, std::string description);

// An error of a system call: `what` failed, with the system's own words for `code` (an HRESULT
// or a Win32 error code) after it.
Error systemError(std::string_view what, std::int64_t code);

// The system's text for `code` in UTF-8, without its line break; empty when it has none.
std::string systemMessage(std::int64_t code);

}  // namespace sharecap::platform::win
