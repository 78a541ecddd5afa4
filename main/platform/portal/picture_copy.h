#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/recycling_pool.h"
#include "platform/sample_buffer.h"

namespace sharecap::platform::portal {

// The byte orders of 32-bit pixels that a screen-cast stream may deliver (the fourth byte is
// alpha or padding).
enum class PixelOrder { bgrx, bgra, rgbx, rgba };

// A picture as a stream delivers it. Borrowed for the call that receives it, unless `keep` is
// set: while a copy of `keep` is held, the pixels stay readable and unchanged (the producer gets
// its buffer back when the last copy is dropped).
struct SourcePicture {
  const std::uint8_t* pixels = nullptr;
  std::int32_t width = 0;
  std::int32_t height = 0;
  std::size_t bytesPerRow = 0;
  PixelOrder order = PixelOrder::bgrx;
  std::shared_ptr<const void> keep = nullptr;
};

// The rows in which two pictures of the same size and byte order differ, as runs of whole rows.
std::vector<PixelRect> changedRows(const SourcePicture& picture, const SourcePicture& previous);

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

  // Copies `source` into `target` (a surface of the source's size). `previous` is the picture
  // handed over last (a surface or the stream's own buffer, in BGR order), which the caller has
  // kept unchanged, or null when there is none (then anything may have changed). The changed
  // areas, as runs of whole rows; nothing when `previous` is null.
  std::optional<std::vector<PixelRect>> copy(const SourcePicture& source, base::Surface& target,
                                             const SourcePicture* previous);

  // Forgets what every surface holds: the next copy into each writes it whole. For a caller that
  // handed over a picture that did not go through copy().
  void reset() { lacking_.clear(); }

 private:
  // The rows each surface lacks, one flag a row; a surface that is not here lacks every row.
  std::unordered_map<const base::Surface*, std::vector<char>> lacking_;
};

// A picture ready to be handed to the program: where its pixels are (BGRA, the program's size),
// what keeps them, and the areas that changed since the picture handed over before (absent:
// anything may have changed).
struct HandedPicture {
  const std::uint8_t* pixels = nullptr;
  std::size_t bytesPerRow = 0;
  std::shared_ptr<const void> backing;
  std::optional<std::vector<PixelRect>> changed;
};

// Makes a stream's pictures into pictures of width x height for the program, each with what
// changed since the one before. A picture that needs neither scaling nor a byte swap and that
// the stream lets it keep is handed over in place, its buffer held until the program is done;
// any other is copied into one of `surfaces` pooled surfaces (only in the rows that surface
// lacks, when it needs no scaling). The changed areas are the stream's damage, or, without it,
// the rows that differ from the previous picture, which is kept for the comparison until the next
// one is taken. Used by one thread at a time.
class PictureHandOver {
 public:
  PictureHandOver(std::int32_t width, std::int32_t height, std::size_t surfaces);

  // `damage`: what changed since the picture taken before, in `picture`'s pixels; absent when the
  // stream cannot say. Nothing when the picture cannot be handed over (the program holds every
  // surface, or the picture is unreadable); the next picture then says nothing of what changed.
  std::optional<HandedPicture> take(const SourcePicture& picture,
                                    const std::optional<std::vector<PixelRect>>& damage);

 private:
  std::int32_t width_;
  std::int32_t height_;
  base::RecyclingPool<base::Surface> pool_;
  ChangedRowsCopy rowsCopy_;
  // The picture handed over last, in BGR order, held (by `keep`) until the next one; its source
  // size, which the stream's damage is counted in.
  SourcePicture last_;
  std::pair<std::int32_t, std::int32_t> lastSize_{0, 0};
};

}  // namespace sharecap::platform::portal
