#include "platform/portal/picture_copy.h"

#include "platform/picture_placement.h"

namespace sharecap::platform::portal {

namespace {

// A surface's `sequence` holds the placement of the picture in it, plus one, so that 0 (a fresh,
// black surface) matches none.
std::uint64_t placementKey(const Placement& p) {
  const auto field = [](std::int32_t v) { return static_cast<std::uint64_t>(v) & 0xffff; };
  return ((field(p.x) << 48) | (field(p.y) << 32) | (field(p.width) << 16) | field(p.height)) + 1;
}

}  // namespace

bool copyPicture(const SourcePicture& source, base::Surface& target) {
  if (source.pixels == nullptr || source.width <= 0 || source.height <= 0 || target.width <= 0 ||
      target.height <= 0) {
    return false;
  }
  if (source.bytesPerRow < static_cast<std::size_t>(source.width) * 4) return false;
  if (source.bytesPerRow > static_cast<std::size_t>(INT32_MAX)) return false;
  const Placement place = fitInside(source.width, source.height, target.width, target.height);
  const std::uint64_t key = placementKey(place);
  const bool clearBars = target.sequence != key;
  target.sequence = key;
  scalePicture(source.pixels, source.bytesPerRow, source.width, source.height, target.pixels.data(),
               target.bytesPerRow, target.width, target.height, place, clearBars);
  if (source.order == PixelOrder::rgbx || source.order == PixelOrder::rgba) {
    std::uint8_t* origin = target.pixels.data() +
                           static_cast<std::size_t>(place.y) * target.bytesPerRow +
                           static_cast<std::size_t>(place.x) * 4;
    swapRedAndBlue(origin, target.bytesPerRow, place.width, place.height);
  }
  return true;
}

}  // namespace sharecap::platform::portal
