#include "platform/portal/picture_copy.h"

#include <libyuv/convert_argb.h>
#include <libyuv/scale_argb.h>

#include <algorithm>
#include <cmath>
#include <cstring>

namespace sharecap::platform::portal {

namespace {

// A surface's `sequence` holds the placement of the picture in it, plus one, so that 0 (a fresh,
// black surface) matches none.
std::uint64_t placementKey(const Placement& p) {
  const auto field = [](std::int32_t v) { return static_cast<std::uint64_t>(v) & 0xffff; };
  return ((field(p.x) << 48) | (field(p.y) << 32) | (field(p.width) << 16) | field(p.height)) + 1;
}

}  // namespace

Placement placeInside(std::int32_t sourceWidth, std::int32_t sourceHeight, std::int32_t targetWidth,
                      std::int32_t targetHeight) {
  if (sourceWidth <= 0 || sourceHeight <= 0 || targetWidth <= 0 || targetHeight <= 0) return {};
  const double scale = std::min(static_cast<double>(targetWidth) / sourceWidth,
                                static_cast<double>(targetHeight) / sourceHeight);
  auto width = static_cast<std::int32_t>(std::lround(sourceWidth * scale));
  auto height = static_cast<std::int32_t>(std::lround(sourceHeight * scale));
  width = std::clamp(width, 1, targetWidth);
  height = std::clamp(height, 1, targetHeight);
  // The target's size was truncated and made even from the source's, which can leave a bar of a
  // few pixels that is rounding, not a different aspect: aspects within 1 % fill the target.
  const double sourceAspect = static_cast<double>(sourceWidth) * targetHeight;
  const double targetAspect = static_cast<double>(sourceHeight) * targetWidth;
  if ((targetWidth - width <= 2 && targetHeight - height <= 2) ||
      std::abs(sourceAspect - targetAspect) <= 0.01 * std::max(sourceAspect, targetAspect)) {
    return {0, 0, targetWidth, targetHeight};
  }
  return {(targetWidth - width) / 2, (targetHeight - height) / 2, width, height};
}

bool copyPicture(const SourcePicture& source, base::Surface& target) {
  if (source.pixels == nullptr || source.width <= 0 || source.height <= 0 || target.width <= 0 ||
      target.height <= 0) {
    return false;
  }
  if (source.bytesPerRow < static_cast<std::size_t>(source.width) * 4) return false;
  if (source.bytesPerRow > static_cast<std::size_t>(INT32_MAX)) return false;
  const Placement place = placeInside(source.width, source.height, target.width, target.height);
  const std::uint64_t key = placementKey(place);
  if (target.sequence != key) {
    std::fill(target.pixels.begin(), target.pixels.end(), std::uint8_t{0});
    target.sequence = key;
  }
  const auto targetStride = static_cast<int>(target.bytesPerRow);
  std::uint8_t* origin = target.pixels.data() +
                         static_cast<std::size_t>(place.y) * target.bytesPerRow +
                         static_cast<std::size_t>(place.x) * 4;
  // libyuv's ARGB is the byte order B, G, R, A, and its ABGR is R, G, B, A. Scaling treats the
  // four bytes alike, so the byte order is swapped afterwards, in place, on the smaller picture.
  if (libyuv::ARGBScale(source.pixels, static_cast<int>(source.bytesPerRow), source.width,
                        source.height, origin, targetStride, place.width, place.height,
                        libyuv::kFilterBilinear) != 0) {
    return false;
  }
  if (source.order == PixelOrder::rgbx || source.order == PixelOrder::rgba) {
    libyuv::ABGRToARGB(origin, targetStride, origin, targetStride, place.width, place.height);
  }
  return true;
}

std::vector<PixelRect> mapChangedAreas(const std::vector<PixelRect>& sourceAreas,
                                       std::int32_t sourceWidth, std::int32_t sourceHeight,
                                       const Placement& placement) {
  std::vector<PixelRect> areas;
  if (sourceWidth <= 0 || sourceHeight <= 0) return areas;
  const double sx = static_cast<double>(placement.width) / sourceWidth;
  const double sy = static_cast<double>(placement.height) / sourceHeight;
  for (const PixelRect& area : sourceAreas) {
    const auto x0 = std::clamp<std::int64_t>(static_cast<std::int64_t>(std::floor(area.x * sx)), 0,
                                             placement.width);
    const auto y0 = std::clamp<std::int64_t>(static_cast<std::int64_t>(std::floor(area.y * sy)), 0,
                                             placement.height);
    const auto x1 = std::clamp<std::int64_t>(
        static_cast<std::int64_t>(std::ceil((static_cast<double>(area.x) + area.width) * sx)), 0,
        placement.width);
    const auto y1 = std::clamp<std::int64_t>(
        static_cast<std::int64_t>(std::ceil((static_cast<double>(area.y) + area.height) * sy)), 0,
        placement.height);
    if (x1 <= x0 || y1 <= y0) continue;
    areas.push_back({static_cast<std::int32_t>(x0 + placement.x),
                     static_cast<std::int32_t>(y0 + placement.y),
                     static_cast<std::int32_t>(x1 - x0), static_cast<std::int32_t>(y1 - y0)});
  }
  return areas;
}

}  // namespace sharecap::platform::portal
