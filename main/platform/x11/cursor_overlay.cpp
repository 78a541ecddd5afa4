#include "platform/x11/cursor_overlay.h"

#include <algorithm>

namespace sharecap::platform::x11 {

PixelRect CursorOverlay::footprint(std::int32_t x, std::int32_t y) const {
  return {x - image_.hotX, y - image_.hotY, image_.width, image_.height};
}

void CursorOverlay::draw(std::uint8_t* pixels, std::size_t bytesPerRow, std::int32_t width,
                         std::int32_t height, std::int32_t x, std::int32_t y) const {
  if (image_.argb.size() <
      static_cast<std::size_t>(image_.width) * static_cast<std::size_t>(image_.height)) {
    return;
  }
  const PixelRect at = footprint(x, y);
  const std::int32_t x0 = std::max(at.x, 0);
  const std::int32_t y0 = std::max(at.y, 0);
  const std::int32_t x1 = std::min<std::int64_t>(static_cast<std::int64_t>(at.x) + at.width, width);
  const std::int32_t y1 =
      std::min<std::int64_t>(static_cast<std::int64_t>(at.y) + at.height, height);
  for (std::int32_t py = y0; py < y1; ++py) {
    std::uint8_t* row = pixels + static_cast<std::size_t>(py) * bytesPerRow;
    const std::uint32_t* source = image_.argb.data() + static_cast<std::size_t>(py - at.y) *
                                                           static_cast<std::size_t>(image_.width);
    for (std::int32_t px = x0; px < x1; ++px) {
      const std::uint32_t s = source[px - at.x];
      const std::uint32_t alpha = s >> 24;
      if (alpha == 0) continue;
      std::uint8_t* d = row + static_cast<std::size_t>(px) * 4;
      const std::uint32_t keep = 255 - alpha;
      // Premultiplied source over the destination: d = s + d * (1 - alpha).
      d[0] = static_cast<std::uint8_t>(
          std::min<std::uint32_t>(255, (s & 0xFF) + (d[0] * keep + 127) / 255));
      d[1] = static_cast<std::uint8_t>(
          std::min<std::uint32_t>(255, ((s >> 8) & 0xFF) + (d[1] * keep + 127) / 255));
      d[2] = static_cast<std::uint8_t>(
          std::min<std::uint32_t>(255, ((s >> 16) & 0xFF) + (d[2] * keep + 127) / 255));
    }
  }
}

}  // namespace sharecap::platform::x11
