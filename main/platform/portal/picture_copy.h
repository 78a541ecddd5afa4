#pragma once

#include <cstddef>
#include <cstdint>

#include "base/recycling_pool.h"
#include "platform/sample_buffer.h"

namespace sharecap::platform::portal {

// The byte orders of 32-bit pixels that a screen-cast stream may deliver (the fourth byte is
// alpha or padding).
enum class PixelOrder { bgrx, bgra, rgbx, rgba };

// A picture as a stream delivers it, borrowed for the length of one copy.
struct SourcePicture {
  const std::uint8_t* pixels = nullptr;
  std::int32_t width = 0;
  std::int32_t height = 0;
  std::size_t bytesPerRow = 0;
  PixelOrder order = PixelOrder::bgrx;
};

// Scales `source` into `target` (a BGRA surface) where fitInside places it, turning RGB byte
// order into BGR: the scaling every backend uses. The bars are cleared to black whenever the
// surface last held a picture placed elsewhere. False, leaving the surface unusable for this
// picture, when a size is not positive or the source's rows are shorter than its width.
bool copyPicture(const SourcePicture& source, base::Surface& target);

}  // namespace sharecap::platform::portal
