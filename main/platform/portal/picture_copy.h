#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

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

// Where a source picture lands inside a target of another size: scaled by one factor, so its
// aspect is kept, and centred, with black bars on the two sides that it leaves free. A source
// whose aspect is within 1 % of the target's (the rounding to even sizes) fills the whole target.
struct Placement {
  std::int32_t x = 0;
  std::int32_t y = 0;
  std::int32_t width = 0;
  std::int32_t height = 0;
};
Placement placeInside(std::int32_t sourceWidth, std::int32_t sourceHeight, std::int32_t targetWidth,
                      std::int32_t targetHeight);

// Scales `source` into `target` (a BGRA surface) at placeInside's place, turning RGB byte order
// into BGR. The bars are cleared to black whenever the surface last held a picture placed
// elsewhere. False, leaving the surface unusable for this picture, when a size is not positive or
// the source's rows are shorter than its width.
bool copyPicture(const SourcePicture& source, base::Surface& target);

// The changed areas of the source, in source pixels, as areas of the target: each grown to whole
// target pixels and clipped to the placed picture. Empty areas are left out.
std::vector<PixelRect> mapChangedAreas(const std::vector<PixelRect>& sourceAreas,
                                       std::int32_t sourceWidth, std::int32_t sourceHeight,
                                       const Placement& placement);

}  // namespace sharecap::platform::portal
