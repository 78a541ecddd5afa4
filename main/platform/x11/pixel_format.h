#pragma once

// X11 backend only (XCB).

#include <xcb/xcb.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

namespace sharecap::platform::x11 {

// How the pixels of a drawable of one depth and visual are laid out in the images the server
// sends, and how they become the 32-bit pixels (B, G, R, then a byte of no meaning) that the rest
// of the program reads. A TrueColor or DirectColor visual of 16 bits a pixel (RGB565, RGB555) or
// 32 (8 bits a channel in any order, or 10 at depth 30) is read by its masks, each channel
// scaled to 8 bits with rounding. Any other drawable (8-bit colormaps, 24 bits a pixel, a byte
// order other than the host's) has no format. Copies share their tables.
class PixelFormat {
 public:
  // The format of drawables of `depth` with `visual`, one of `screen`'s.
  static std::optional<PixelFormat> of(xcb_connection_t* c, const xcb_screen_t& screen,
                                       xcb_visualid_t visual, std::uint8_t depth);
  // True when drawables of `depth` with `visual` have a format; cheaper than making it.
  static bool readable(xcb_connection_t* c, const xcb_screen_t& screen, xcb_visualid_t visual,
                       std::uint8_t depth) {
    return layoutOf(c, screen, visual, depth).has_value();
  }
  // The format of `screen`'s root window.
  static std::optional<PixelFormat> ofRoot(xcb_connection_t* c, const xcb_screen_t& screen) {
    return of(c, screen, screen.root_visual, screen.root_depth);
  }

  // True when the server's pixels are already the program's: read in place, never converted.
  bool native() const { return native_; }
  // Bytes of one row of `width` pixels as the server sends it (its scanline padding included).
  std::size_t bytesPerRow(std::int32_t width) const;
  // Converts `rows` rows of `width` pixels from the server's layout into the program's.
  void convert(const std::uint8_t* from, std::size_t fromStride, std::uint8_t* to,
               std::size_t toStride, std::int32_t width, std::int32_t rows) const;

 private:
  // The format without its tables.
  static std::optional<PixelFormat> layoutOf(xcb_connection_t* c, const xcb_screen_t& screen,
                                             xcb_visualid_t visual, std::uint8_t depth);

  struct Channel {
    int shift = 0;
    std::uint32_t max = 0;  // the mask moved down to bit 0
  };
  int bitsPerPixel_ = 32;
  int scanlinePad_ = 32;
  bool native_ = true;
  Channel red_, green_, blue_;
  // 16 bits a pixel: the program's pixel of each of the 65,536 values. 32: each channel's 8-bit
  // value, already in its place, by the channel's own value.
  std::shared_ptr<const std::vector<std::uint32_t>> whole_;
  std::shared_ptr<const std::vector<std::uint32_t>> redTable_, greenTable_, blueTable_;
};

}  // namespace sharecap::platform::x11
