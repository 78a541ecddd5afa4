#pragma once

#include <cstdint>

namespace sharecap::base {

// A rectangle of whole pixels of a picture.
struct PixelRect {
  std::int32_t x = 0;
  std::int32_t y = 0;
  std::int32_t width = 0;
  std::int32_t height = 0;

  bool operator==(const PixelRect&) const = default;
};

}  // namespace sharecap::base
