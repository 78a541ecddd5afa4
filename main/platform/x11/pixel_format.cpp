/*
 * Works out how the server lays out a drawable's pixels and turns rows of them into the program's
 * 32-bit pixels. layoutOf reads the sizes and channel masks from the connection's setup and the
 * screen, and gives an empty result for a layout that convert cannot read. of adds lookup tables
 * to that layout unless the pixels are native. convert reads through those tables, so a format
 * that is not native must come from of.
 */
#include "platform/x11/pixel_format.h"

#include <bit>
#include <cstring>

namespace sharecap::platform::x11 {

namespace {

const xcb_visualtype_t* visualOf(const xcb_screen_t& screen, xcb_visualid_t visual,
                                 std::uint8_t depth) {
  for (auto d = xcb_screen_allowed_depths_iterator(&screen); d.rem > 0; xcb_depth_next(&d)) {
    if (d.data->depth != depth) continue;
    for (auto v = xcb_depth_visuals_iterator(d.data); v.rem > 0; xcb_visualtype_next(&v)) {
      if (v.data->visual_id == visual) return v.data;
    }
  }
  return nullptr;
}

// The 8-bit value of each of a channel's values, moved to `place` (0, 8 or 16).
std::shared_ptr<const std::vector<std::uint32_t>> tableOf(std::uint32_t max, int place) {
  // One entry for each value from 0 to max. Adding max / 2 before the division rounds to the
  // nearest: with max 31, value 16 gives (4080 + 15) / 31 = 132, which place 16 moves to 0x840000.
  auto table = std::make_shared<std::vector<std::uint32_t>>(max + 1);
  for (std::uint32_t value = 0; value <= max; ++value) {
    (*table)[value] = ((value * 255 + max / 2) / max) << place;
  }
  return table;
}

}  // namespace

std::optional<PixelFormat> PixelFormat::layoutOf(xcb_connection_t* c, const xcb_screen_t& screen,
                                                 xcb_visualid_t visualId, std::uint8_t depth) {
  const xcb_setup_t* setup = xcb_get_setup(c);
  const bool littleEndianHost = std::endian::native == std::endian::little;
  // convert loads each pixel as a host integer before it applies the masks, so the server's image
  // bytes must have the host's order.
  if (littleEndianHost != (setup->image_byte_order == XCB_IMAGE_ORDER_LSB_FIRST)) return {};
  const xcb_visualtype_t* visual = visualOf(screen, visualId, depth);
  if (visual == nullptr || (visual->_class != XCB_VISUAL_CLASS_TRUE_COLOR &&
                            visual->_class != XCB_VISUAL_CLASS_DIRECT_COLOR)) {
    return {};
  }
  PixelFormat format;
  bool found = false;
  for (auto it = xcb_setup_pixmap_formats_iterator(setup); it.rem > 0; xcb_format_next(&it)) {
    if (it.data->depth != depth) continue;
    format.bitsPerPixel_ = it.data->bits_per_pixel;
    format.scanlinePad_ = it.data->scanline_pad;
    found = true;
  }
  // convert handles pixels of 2 or 4 bytes, and bytesPerRow divides by the padding and must come
  // out in whole bytes.
  if (!found || (format.bitsPerPixel_ != 16 && format.bitsPerPixel_ != 32) ||
      format.scanlinePad_ % 8 != 0 || format.scanlinePad_ == 0) {
    return {};
  }
  Channel* channels[] = {&format.red_, &format.green_, &format.blue_};
  const std::uint32_t masks[] = {visual->red_mask, visual->green_mask, visual->blue_mask};
  for (int i = 0; i < 3; ++i) {
    // Each mask one run of at most 16 bits.
    if (masks[i] == 0) return {};
    // Zero was refused first because its shift would be 32, which is undefined for a 32-bit value.
    // A red mask of 0xF800 gives shift 11 and max 31.
    const int shift = std::countr_zero(masks[i]);
    const std::uint32_t max = masks[i] >> shift;
    // An unbroken run of ones shares no bit with its successor: 0x1F & 0x20 is 0, but 0x1B & 0x1C
    // is 0x18.
    if ((max & (max + 1)) != 0 || max > 0xFFFF) return {};
    *channels[i] = {shift, max};
  }
  format.native_ =
      format.bitsPerPixel_ == 32 && masks[0] == 0xFF0000 && masks[1] == 0xFF00 && masks[2] == 0xFF;
  return format;
}

std::optional<PixelFormat> PixelFormat::of(xcb_connection_t* c, const xcb_screen_t& screen,
                                           xcb_visualid_t visual, std::uint8_t depth) {
  std::optional<PixelFormat> found = layoutOf(c, screen, visual, depth);
  if (!found || found->native_) return found;
  PixelFormat& format = *found;
  format.redTable_ = tableOf(format.red_.max, 16);
  format.greenTable_ = tableOf(format.green_.max, 8);
  format.blueTable_ = tableOf(format.blue_.max, 0);
  // Combining the three tables once here leaves convert a single lookup for each 16-bit pixel.
  if (format.bitsPerPixel_ == 16) {
    auto whole = std::make_shared<std::vector<std::uint32_t>>(65536);
    for (std::uint32_t v = 0; v < 65536; ++v) {
      (*whole)[v] = (*format.redTable_)[(v >> format.red_.shift) & format.red_.max] |
                    (*format.greenTable_)[(v >> format.green_.shift) & format.green_.max] |
                    (*format.blueTable_)[(v >> format.blue_.shift) & format.blue_.max];
    }
    format.whole_ = std::move(whole);
  }
  return found;
}

std::size_t PixelFormat::bytesPerRow(std::int32_t width) const {
  const std::size_t bits =
      static_cast<std::size_t>(width) * static_cast<std::size_t>(bitsPerPixel_);
  const auto pad = static_cast<std::size_t>(scanlinePad_);
  // Rounds up to whole padding units, then to bytes: 101 pixels of 16 bits with padding 32 are
  // 1616 bits, rounded to 1632, so 204 bytes.
  return (bits + pad - 1) / pad * pad / 8;
}

void PixelFormat::convert(const std::uint8_t* from, std::size_t fromStride, std::uint8_t* to,
                          std::size_t toStride, std::int32_t width, std::int32_t rows) const {
  const auto count = static_cast<std::size_t>(width);
  // Equal strides allow one copy, padding included, so both buffers must hold fromStride * rows
  // bytes.
  if (native_ && fromStride == toStride) {
    std::memcpy(to, from, fromStride * static_cast<std::size_t>(rows));
    return;
  }
  for (std::int32_t row = 0; row < rows; ++row) {
    const std::uint8_t* in = from + static_cast<std::size_t>(row) * fromStride;
    auto* out = reinterpret_cast<std::uint32_t*>(to + static_cast<std::size_t>(row) * toStride);
    if (native_) {
      std::memcpy(out, in, count * 4);
    } else if (bitsPerPixel_ == 16) {
      const std::uint32_t* whole = whole_->data();
      for (std::size_t x = 0; x < count; ++x) {
        std::uint16_t v;
        std::memcpy(&v, in + x * 2, 2);
        out[x] = whole[v];
      }
    } else {
      const std::uint32_t* r = redTable_->data();
      const std::uint32_t* g = greenTable_->data();
      const std::uint32_t* b = blueTable_->data();
      for (std::size_t x = 0; x < count; ++x) {
        std::uint32_t v;
        std::memcpy(&v, in + x * 4, 4);
        out[x] = r[(v >> red_.shift) & red_.max] | g[(v >> green_.shift) & green_.max] |
                 b[(v >> blue_.shift) & blue_.max];
      }
    }
  }
}

}  // namespace sharecap::platform::x11
