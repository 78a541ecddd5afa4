#pragma once

#include <cstdint>
#include <string_view>

namespace sharecap::base {

// The 32-bit FNV-1a hash of `name`. Backends make display ids of it from what names a display
// for good (a connector, a monitor's name), so that an id stays the same across runs, restarts
// and resets of the server, and a parent or a kept permission can find the display by it.
constexpr std::uint32_t nameHash(std::string_view name) {
  std::uint32_t hash = 2166136261u;
  for (const char c : name) {
    hash ^= static_cast<unsigned char>(c);
    hash *= 16777619u;
  }
  return hash;
}

}  // namespace sharecap::base
