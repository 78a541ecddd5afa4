#pragma once

#include <cstdint>
#include <string>

namespace sharecap::platform {

// An error as the capture service reports it: a domain, a code within that domain's code space, and
// a text meant for people.
struct Error {
  std::string domain;
  std::int64_t code = 0;
  std::string localizedDescription;
};

}  // namespace sharecap::platform
