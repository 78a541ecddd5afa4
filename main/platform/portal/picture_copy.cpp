/*
 * Turns a stream's pictures into BGRA pictures of one fixed size and works out what changed
 * between them. PictureHandOver::take picks one of three paths: lending the stream's own buffer,
 * copying only stale rows, or scaling the whole picture. The picture handed over last stays held
 * in last_, since the next comparison reads its pixels. The two copying paths share the surfaces'
 * `sequence` and the record of lacking rows, so a path that bypasses that record must reset it.
 */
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
  // Each field takes 16 bits, so {0, 60, 1920, 1080} gives 0x3C07800438, and 0x3C07800439 with the
  // one added.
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
  // Compared before the key is overwritten: bars are black already if the surface last held a
  // picture in this same place.
  const bool clearBars = target.sequence != key;
  target.sequence = key;
  base::scalePicture(source.pixels, source.bytesPerRow, source.width, source.height,
                     target.pixels.data(), target.bytesPerRow, target.width, target.height, place,
                     clearBars);
  // The swap runs in place after scaling, on the placed rectangle alone, so the source is never
  // written and the bars are left as they are.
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

namespace {

// The rows of `picture` that differ from `previous`, one flag a row.
std::vector<char> rowFlags(const SourcePicture& picture, const SourcePicture& previous) {
  // Both pictures are read with the size of `picture`, so the caller must pass two of equal size.
  // Each keeps its own stride, and bytes past the visible width are not compared.
  const auto rows = static_cast<std::size_t>(picture.height);
  const std::size_t rowBytes = static_cast<std::size_t>(picture.width) * 4;
  std::vector<char> changed(rows);
  for (std::size_t y = 0; y < rows; ++y) {
    changed[y] = std::memcmp(picture.pixels + y * picture.bytesPerRow,
                             previous.pixels + y * previous.bytesPerRow, rowBytes) != 0
                     ? 1
                     : 0;
  }
  return changed;
}

// Flags {0, 1, 1, 0, 1} at width 800 give {0, 1, 800, 2} and {0, 4, 800, 1}. No flag set gives an
// empty list, which means nothing changed, unlike an absent one.
std::vector<PixelRect> rowRuns(const std::vector<char>& changed, std::int32_t width) {
  std::vector<PixelRect> areas;
  for (std::size_t y = 0; y < changed.size();) {
    if (!changed[y]) {
      ++y;
      continue;
    }
    const std::size_t first = y;
    while (y < changed.size() && changed[y]) ++y;
    areas.push_back(
        {0, static_cast<std::int32_t>(first), width, static_cast<std::int32_t>(y - first)});
  }
  return areas;
}

SourcePicture viewOf(const base::Surface& surface, std::shared_ptr<const void> keep) {
  return {surface.pixels.data(), surface.width,    surface.height,
          surface.bytesPerRow,   PixelOrder::bgra, std::move(keep)};
}

}  // namespace

std::vector<PixelRect> changedRows(const SourcePicture& picture, const SourcePicture& previous) {
  return rowRuns(rowFlags(picture, previous), picture.width);
}

std::optional<std::vector<PixelRect>> ChangedRowsCopy::copy(const SourcePicture& source,
                                                            base::Surface& target,
                                                            const SourcePicture* previous) {
  const auto rows = static_cast<std::size_t>(source.height);
  const std::size_t rowBytes = static_cast<std::size_t>(source.width) * 4;
  // The rows that differ from the previous picture: all of them when there is none.
  std::vector<char> changed(rows, 1);
  if (previous != nullptr) {
    changed = rowFlags(source, *previous);
    // The other surfaces do not receive this picture, so its changed rows add to what they lack.
    // The target is left out because it is brought up to date below.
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
    // Say A holds picture 1, and picture 2, differing in row 5, went to B. If picture 3 changes
    // row 7 and goes to A, rows 5 and 7 are written, but only row 7 is reported.
    if (lacking[y] || changed[y]) {
      std::memcpy(target.pixels.data() + y * target.bytesPerRow,
                  source.pixels + y * source.bytesPerRow, rowBytes);
    }
  }
  std::fill(lacking.begin(), lacking.end(), char{0});
  // Recorded as a placement filling the surface, so that a later copyPicture with bars sees a
  // different key and clears them.
  target.sequence = placementKey({0, 0, source.width, source.height});
  if (previous == nullptr) return std::nullopt;
  return rowRuns(changed, source.width);
}

PictureHandOver::PictureHandOver(std::int32_t width, std::int32_t height, std::size_t surfaces)
    : width_(width), height_(height), pool_(base::makeSurfacePool(width, height, surfaces)) {}

std::optional<HandedPicture> PictureHandOver::take(
    const SourcePicture& picture, const std::optional<std::vector<PixelRect>>& damage) {
  const auto size = std::make_pair(picture.width, picture.height);
  // The source size must match too: damage is counted in source pixels, and a row comparison needs
  // equal sizes.
  const bool continues = last_.keep != nullptr && lastSize_ == size;
  const bool asItIs = ChangedRowsCopy::fits(picture, width_, height_);
  HandedPicture handed;
  if (asItIs && picture.keep) {
    // Read in place: nothing is copied, and the surfaces miss this picture's changes.
    rowsCopy_.reset();
    handed.pixels = picture.pixels;
    handed.bytesPerRow = picture.bytesPerRow;
    handed.backing = picture.keep;
    // Compared before last_ is replaced, which may let go of the earlier picture's memory.
    if (continues && !damage) handed.changed = changedRows(picture, last_);
    last_ = picture;
  } else {
    // last_ still holds its surface here, so the picture to compare with cannot be overwritten as
    // the new target.
    std::shared_ptr<base::Surface> surface = pool_.acquire();
    bool copied = false;
    if (surface && asItIs && !damage) {
      handed.changed = rowsCopy_.copy(picture, *surface, continues ? &last_ : nullptr);
      copied = true;
    } else if (surface) {
      copied = copyPicture(picture, *surface);
      // The surface was written outside the row record, and the others missed this picture's
      // changes, so none of the recorded flags hold any more.
      rowsCopy_.reset();
    }
    if (!copied) {
      // With last_ empty the next picture does not continue, so it reports no changed areas and
      // copy() gets no previous picture, which clears its record.
      last_ = {};
      return std::nullopt;
    }
    handed.pixels = surface->pixels.data();
    handed.bytesPerRow = surface->bytesPerRow;
    last_ = viewOf(*surface, surface);
    handed.backing = std::move(surface);
  }
  // Damage is relative to the picture before, so without one `changed` stays absent even if the
  // stream sent damage.
  if (continues && damage) {
    const base::Placement place = base::fitInside(picture.width, picture.height, width_, height_);
    std::vector<PixelRect> areas;
    for (const PixelRect& area : *damage) {
      const PixelRect mapped =
          base::mapRect(area, picture.width, picture.height, place, width_, height_);
      // Areas that map to nothing are dropped; if none remain, the list is empty but present,
      // meaning no change.
      if (mapped.width > 0 && mapped.height > 0) areas.push_back(mapped);
    }
    handed.changed = std::move(areas);
  }
  lastSize_ = size;
  return handed;
}

}  // namespace sharecap::platform::portal
