#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace sharecap::platform {

// An error as the capture service reports it: a domain, a code within that domain's code space, and
// a text meant for people.
struct Error {
  std::string domain;
  std::int64_t code = 0;
  std::string localizedDescription;
};

// The stream-error domain and its code for a refused screen-recording permission. A backend that
// is refused by its own authority (a desktop portal's dialog, say) reports exactly this pair.
inline constexpr std::string_view kStreamErrorDomain =
    "com.apple.ScreenCaptureKit.SCStreamErrorDomain";
inline constexpr std::int64_t kUserDeclinedCode = -3801;

// True exactly when `error` says the user refused screen-recording permission: that domain, that
// code; neither another code of the domain nor that code of another domain.
inline bool isPermissionError(const Error& error) {
  return error.domain == kStreamErrorDomain && error.code == kUserDeclinedCode;
}

}  // namespace sharecap::platform
