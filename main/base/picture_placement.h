#pragma once

// The one placement and scaling of pictures that every backend uses, so that the same source
// gives the same picture whichever backend took it.

#include <cstddef>
#include <cstdint>
#include <optional>

#include "base/pixel_rect.h"

namespace sharecap::base {

// Where a source of one size lands in a picture of another: scaled by one factor to fit inside
// it, aspect kept, centred; the rest of the picture is black. The configured size is the
// source's truncated and made even, which can leave a bar of a pixel or two that is rounding, not
// another aspect: a source whose aspect is within 1 % of the picture's, or that would leave bars
// of at most two pixels, fills the whole picture.
struct Placement {
  std::int32_t x = 0;
  std::int32_t y = 0;
  std::int32_t width = 0;
  std::int32_t height = 0;

  bool operator==(const Placement&) const = default;
};
Placement fitInside(std::int32_t sourceWidth, std::int32_t sourceHeight, std::int32_t width,
                    std::int32_t height);

// Scales a 32-bit picture into the placement's rectangle of `destination` (box filter: the
// pictures are screens, whose text a plain bilinear filter would make ragged), and clears the
// bars around it when `clearBars` is set. The four bytes of a pixel are treated alike, so any
// byte order stays as it was.
void scalePicture(const std::uint8_t* source, std::size_t sourceStride, std::int32_t sourceWidth,
                  std::int32_t sourceHeight, std::uint8_t* destination,
                  std::size_t destinationStride, std::int32_t width, std::int32_t height,
                  const Placement& placement, bool clearBars);

// Swaps the first and third byte of every pixel of a rectangle, in place: R, G, B, A becomes
// B, G, R, A and back.
void swapRedAndBlue(std::uint8_t* pixels, std::size_t stride, std::int32_t width,
                    std::int32_t height);

// A rectangle of the source mapped onto the destination's pixels through the placement, grown to
// whole pixels and by the scaling filter's reach (one pixel when shrinking, one source pixel when
// enlarging), and clipped to the placed picture. An empty rectangle stays empty.
PixelRect mapRect(const PixelRect& rect, std::int32_t sourceWidth, std::int32_t sourceHeight,
                  const Placement& placement, std::int32_t width, std::int32_t height);

// The part of `r` inside a width x height picture; nothing when they do not meet.
std::optional<PixelRect> clipTo(const PixelRect& r, std::int32_t width, std::int32_t height);

bool sameRect(const PixelRect& a, const PixelRect& b);

}  // namespace sharecap::base
