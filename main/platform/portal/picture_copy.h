#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <unordered_map>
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

// Scales `source` into `target` (a BGRA surface) where fitInside places it, turning RGB byte
// order into BGR: the scaling every backend uses. The bars are cleared to black whenever the
// surface last held a picture placed elsewhere. False, leaving the surface unusable for this
// picture, when a size is not positive or the source's rows are shorter than its width.
bool copyPicture(const SourcePicture& source, base::Surface& target);

// Copies pictures that need neither scaling nor a byte swap into pooled surfaces, comparing each
// with the previous picture on the way: a surface is written only in the rows it lacks (those
// that changed on the screen since it last held a picture), and the rows that differ from the
// previous picture come back as the picture's changed areas, so that nothing downstream compares
// the two again. Used by one thread at a time.
class ChangedRowsCopy {
 public:
  // Whether `source` can be copied so into surfaces of width x height.
  static bool fits(const SourcePicture& source, std::int32_t width, std::int32_t height);

  // Copies `source` into `target` (a surface of the source's size). `previous` is the surface
  // the last copy went into, which the caller has kept unchanged, or null when there is none
  // (then anything may have changed). The changed areas, as runs of whole rows; nothing when
  // `previous` is null.
  std::optional<std::vector<PixelRect>> copy(const SourcePicture& source, base::Surface& target,
                                             const base::Surface* previous);

  // Forgets what every surface holds: the next copy into each writes it whole.
  void reset() { lacking_.clear(); }

 private:
  // The rows each surface lacks, one flag a row; a surface that is not here lacks every row.
  std::unordered_map<const base::Surface*, std::vector<char>> lacking_;
};

}  // namespace sharecap::platform::portal
