#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "platform/sample_buffer.h"

namespace sharecap::platform::x11 {

// The pointer's picture, as XFixes hands it out: premultiplied ARGB (one 32-bit word per pixel,
// alpha in the top byte), with its hot spot.
struct CursorImage {
  std::int32_t width = 0;
  std::int32_t height = 0;
  std::int32_t hotX = 0;
  std::int32_t hotY = 0;
  std::uint32_t serial = 0;
  std::vector<std::uint32_t> argb;
};

// Draws the cursor into grabbed pictures. It remembers where it last drew, so that a stream can
// tell whether the cursor moved or changed and which pixels that touched.
class CursorOverlay {
 public:
  void setImage(CursorImage image) { image_ = std::move(image); }
  const CursorImage& image() const { return image_; }

  // The rectangle the cursor covers with its hot spot at (x, y), in the same coordinates.
  PixelRect footprint(std::int32_t x, std::int32_t y) const;

  // Blends the cursor with its hot spot at (x, y) into a picture of 32-bit BGRx pixels, clipped to
  // the picture's edges. Pixels outside the picture are never touched.
  void draw(std::uint8_t* pixels, std::size_t bytesPerRow, std::int32_t width, std::int32_t height,
            std::int32_t x, std::int32_t y) const;

 private:
  CursorImage image_;
};

}  // namespace sharecap::platform::x11
