#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>

#include "platform/sample_buffer.h"

namespace sharecap::platform::x11 {

// Where a source of one size lands in a picture of another: scaled by one factor to fit inside
// it, aspect kept, centred; the rest of the picture is black.
struct Placement {
  std::int32_t x = 0;
  std::int32_t y = 0;
  std::int32_t width = 0;
  std::int32_t height = 0;
};
Placement fitInside(std::int32_t sourceWidth, std::int32_t sourceHeight, std::int32_t width,
                    std::int32_t height);

// Scales a 32-bit picture into the placement's rectangle of `destination` (box filter: the
// pictures are screens, whose text a plain bilinear filter would make ragged), and clears the
// bars around it when `clearBars` is set.
void scalePicture(const std::uint8_t* source, std::size_t sourceStride, std::int32_t sourceWidth,
                  std::int32_t sourceHeight, std::uint8_t* destination,
                  std::size_t destinationStride, std::int32_t width, std::int32_t height,
                  const Placement& placement, bool clearBars);

// A rectangle of the source mapped onto the destination's pixels through the placement, grown to
// whole pixels (and by one for the filter's reach) and clipped to the picture.
PixelRect mapRect(const PixelRect& rect, std::int32_t sourceWidth, std::int32_t sourceHeight,
                  const Placement& placement, std::int32_t width, std::int32_t height);

// More changed areas than this in one picture are reported as "anything may have changed".
inline constexpr std::size_t kMaxDirtyRects = 64;

// The part of `r` inside a width x height picture; nothing when they do not meet.
std::optional<PixelRect> clipTo(const PixelRect& r, std::int32_t width, std::int32_t height);

bool sameRect(const PixelRect& a, const PixelRect& b);

}  // namespace sharecap::platform::x11
