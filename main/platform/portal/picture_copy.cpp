#include "platform/portal/picture_copy.h"

#include <algorithm>
#include <cstring>

#include "base/picture_placement.h"

namespace sharecap::platform::portal {

namespace {

// A surface's `sequence` holds the placement of the picture in it, plus one, so that 0 (a fresh,
// black surface) matches none.
std::uint64_t placementKey(const base::Placement& p) {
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
  const base::Placement place =
      base::fitInside(source.width, source.height, target.width, target.height);
  const std::uint64_t key = placementKey(place);
  const bool clearBars = target.sequence != key;
  target.sequence = key;
  base::scalePicture(source.pixels, source.bytesPerRow, source.width, source.height,
                     target.pixels.data(), target.bytesPerRow, target.width, target.height, place,
                     clearBars);
  if (source.order == PixelOrder::rgbx || source.order == PixelOrder::rgba) {
    std::uint8_t* origin = target.pixels.data() +
                           static_cast<std::size_t>(place.y) * target.bytesPerRow +
                           static_cast<std::size_t>(place.x) * 4;
    base::swapRedAndBlue(origin, target.bytesPerRow, place.width, place.height);
  }
  return true;
}

bool ChangedRowsCopy::fits(const SourcePicture& source, std::int32_t width, std::int32_t height) {
  return source.pixels != nullptr && source.width == width && source.height == height &&
         width > 0 && height > 0 && source.bytesPerRow >= static_cast<std::size_t>(width) * 4 &&
         (source.order == PixelOrder::bgrx || source.order == PixelOrder::bgra);
}

std::optional<std::vector<PixelRect>> ChangedRowsCopy::copy(const SourcePicture& source,
                                                            base::Surface& target,
                                                            const base::Surface* previous) {
  const auto rows = static_cast<std::size_t>(source.height);
  const std::size_t rowBytes = static_cast<std::size_t>(source.width) * 4;
  const auto sourceRow = [&](std::size_t y) { return source.pixels + y * source.bytesPerRow; };
  const auto rowOf = [](const base::Surface& s, std::size_t y) {
    return s.pixels.data() + y * s.bytesPerRow;
  };
  // The rows that differ from the previous picture: all of them when there is none.
  std::vector<char> changed(rows, 1);
  if (previous != nullptr) {
    for (std::size_t y = 0; y < rows; ++y) {
      changed[y] = std::memcmp(sourceRow(y), rowOf(*previous, y), rowBytes) != 0 ? 1 : 0;
    }
    for (auto& [surface, lacking] : lacking_) {
      if (surface == &target) continue;
      for (std::size_t y = 0; y < rows; ++y) lacking[y] |= changed[y];
    }
  } else {
    lacking_.clear();
  }
  auto [entry, fresh] = lacking_.try_emplace(&target, rows, char{1});
  std::vector<char>& lacking = entry->second;
  if (!fresh && lacking.size() != rows) lacking.assign(rows, 1);
  for (std::size_t y = 0; y < rows; ++y) {
    if (lacking[y] || changed[y]) {
      std::memcpy(target.pixels.data() + y * target.bytesPerRow, sourceRow(y), rowBytes);
    }
  }
  std::fill(lacking.begin(), lacking.end(), char{0});
  target.sequence = placementKey({0, 0, source.width, source.height});
  if (previous == nullptr) return std::nullopt;
  std::vector<PixelRect> areas;
  for (std::size_t y = 0; y < rows;) {
    if (!changed[y]) {
      ++y;
      continue;
    }
    const std::size_t first = y;
    while (y < rows && changed[y]) ++y;
    areas.push_back(
        {0, static_cast<std::int32_t>(first), source.width, static_cast<std::int32_t>(y - first)});
  }
  return areas;
}

}  // namespace sharecap::platform::portal
