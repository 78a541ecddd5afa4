#pragma once

// Where pictures of one size go in pictures of another, and the rectangles of whole pixels that
// follow them: plain geometry, the same for every backend, whatever scales the pixels.

#include <cstdint>
#include <optional>

#include "base/pixel_rect.h"

namespace sharecap::base {

// Where a source of one size lands in a picture of another: scaled by one factor to fit inside
// it, aspect kept, centred; the rest of the picture is black. The configured size is the
// source's truncated and made even, which can leave a bar of a pixel or two that is rounding, not
// another aspect: a source whose aspect is within 1 % of the picture's, or that would leave bars
// of at most two pixels, fills the whole picture. A placement is the rectangle of the picture that
// the source fills.
using Placement = PixelRect;
Placement fitInside(std::int32_t sourceWidth, std::int32_t sourceHeight, std::int32_t width,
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
