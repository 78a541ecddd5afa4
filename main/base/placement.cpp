/*
 * Computes where a source picture lands in a destination picture and carries rectangles along with
 * it. fitInside yields the placement, and mapRect takes that placement with the same source and
 * destination sizes to turn a source rectangle into destination pixels. The functions keep no
 * state, and products and sums that could overflow 32 bits are taken in 64-bit integers or
 * doubles.
 */
#include "base/placement.h"

#include <algorithm>
#include <cmath>

namespace sharecap::base {

Placement fitInside(std::int32_t sourceWidth, std::int32_t sourceHeight, std::int32_t width,
                    std::int32_t height) {
  if (sourceWidth <= 0 || sourceHeight <= 0) return {0, 0, width, height};
  // Compare width / sourceWidth with height / sourceHeight in 64-bit integers.
  const std::int64_t byWidth = static_cast<std::int64_t>(width) * sourceHeight;
  const std::int64_t byHeight = static_cast<std::int64_t>(height) * sourceWidth;
  const std::int64_t larger = std::max(byWidth, byHeight);
  // A source of 1366x768 in 1280x718 gives 983040 and 980788; the difference times 100 is 225200,
  // below 983040, so it fills the picture.
  if (std::abs(byWidth - byHeight) * 100 <= larger) return {0, 0, width, height};
  Placement p;
  // The side with the smaller ratio limits the scale. A source of 1000x500 in 400x400 compares
  // 200000 with 400000, so the width becomes 400, the height 200, and y ends up as 100. The lower
  // bound of 1 keeps a very thin source from vanishing.
  if (byWidth <= byHeight) {
    p.width = width;
    p.height = static_cast<std::int32_t>(
        std::max<std::int64_t>(1, static_cast<std::int64_t>(sourceHeight) * width / sourceWidth));
  } else {
    p.height = height;
    p.width = static_cast<std::int32_t>(
        std::max<std::int64_t>(1, static_cast<std::int64_t>(sourceWidth) * height / sourceHeight));
  }
  p.width = std::min(p.width, width);
  p.height = std::min(p.height, height);
  // In small pictures a rounding pixel can exceed 1 %: 100x50 in 40x22 fits as 40x20, and the two
  // spare rows are filled rather than left black.
  if (width - p.width <= 2 && height - p.height <= 2) return {0, 0, width, height};
  p.x = (width - p.width) / 2;
  p.y = (height - p.height) / 2;
  return p;
}

PixelRect mapRect(const PixelRect& rect, std::int32_t sourceWidth, std::int32_t sourceHeight,
                  const Placement& placement, std::int32_t width, std::int32_t height) {
  // Without a source size there is no scale to map by, so the whole picture is returned.
  if (sourceWidth <= 0 || sourceHeight <= 0) return {0, 0, width, height};
  if (rect.width <= 0 || rect.height <= 0) return {placement.x, placement.y, 0, 0};
  const double sx = static_cast<double>(placement.width) / sourceWidth;
  const double sy = static_cast<double>(placement.height) / sourceHeight;
  const bool same = placement.width == sourceWidth && placement.height == sourceHeight;
  // The filter's reach beyond a source pixel's own box, measured on libyuv: under a pixel when
  // shrinking (the box filter), and one source pixel, `scale` destination pixels, when enlarging
  // (libyuv's box filter is bilinear there, its kernel as wide as two source pixels).
  const double growX = same ? 0.0 : std::max(1.0, sx);
  const double growY = same ? 0.0 : std::max(1.0, sy);
  // Edges round outwards after the growth. At scale 0.5 with no offset, x 101 and width 10 span
  // 50.5 to 55.5, grow to 49.5 and 56.5, and end as 49 and 57.
  const double left = std::floor(rect.x * sx - growX) + placement.x;
  const double top = std::floor(rect.y * sy - growY) + placement.y;
  const double right =
      std::ceil((static_cast<double>(rect.x) + rect.width) * sx + growX) + placement.x;
  const double bottom =
      std::ceil((static_cast<double>(rect.y) + rect.height) * sy + growY) + placement.y;
  // Within the placed picture, and within the whole one.
  const double minX = std::max(0, placement.x);
  const double minY = std::max(0, placement.y);
  const double maxX = std::min(width, placement.x + placement.width);
  const double maxY = std::min(height, placement.y + placement.height);
  // Clamping happens in doubles, before the cast, so the value fits 32 bits. The inner max keeps
  // the upper bound from falling below the lower one, which std::clamp requires.
  const auto x0 = static_cast<std::int32_t>(std::clamp(left, minX, std::max(minX, maxX)));
  const auto y0 = static_cast<std::int32_t>(std::clamp(top, minY, std::max(minY, maxY)));
  const auto x1 = static_cast<std::int32_t>(std::clamp(right, minX, std::max(minX, maxX)));
  const auto y1 = static_cast<std::int32_t>(std::clamp(bottom, minY, std::max(minY, maxY)));
  return {x0, y0, std::max(0, x1 - x0), std::max(0, y1 - y0)};
}

// Edges are added in 64 bits, so a rectangle near the 32-bit limit does not wrap. An x of -5 with
// width 20 becomes x 0 with width 15.
std::optional<PixelRect> clipTo(const PixelRect& r, std::int32_t width, std::int32_t height) {
  const std::int64_t x0 = std::max<std::int64_t>(r.x, 0);
  const std::int64_t y0 = std::max<std::int64_t>(r.y, 0);
  const std::int64_t x1 = std::min<std::int64_t>(static_cast<std::int64_t>(r.x) + r.width, width);
  const std::int64_t y1 = std::min<std::int64_t>(static_cast<std::int64_t>(r.y) + r.height, height);
  // Rectangles that merely touch the border, or have no area, give nothing.
  if (x1 <= x0 || y1 <= y0) return std::nullopt;
  return PixelRect{static_cast<std::int32_t>(x0), static_cast<std::int32_t>(y0),
                   static_cast<std::int32_t>(x1 - x0), static_cast<std::int32_t>(y1 - y0)};
}

bool sameRect(const PixelRect& a, const PixelRect& b) { return a == b; }

}  // namespace sharecap::base
