#pragma once

#include <cstdint>
#include <string>

namespace sharecap::platform {

// What an error means to the program. Only a refused permission is told apart: it is reported by
// a fixed text and status, every other failure by its own description.
enum class ErrorKind {
  failure,
  permissionRefused,  // the user, or the authority that asks them, refused to share the screen
};

// An error as the capture service reports it: a domain, a code within that domain's code space, a
// text meant for people, and what it means to the program. Each backend translates its system's
// errors into these terms; the domain and code only tell its errors apart.
struct Error {
  std::string domain;
  std::int64_t code = 0;
  std::string localizedDescription;
  ErrorKind kind = ErrorKind::failure;
};

// True exactly when `error` says the screen-recording permission was refused.
inline bool isPermissionError(const Error& error) {
  return error.kind == ErrorKind::permissionRefused;
}

}  // namespace sharecap::platform
