#include "platform/x11/cursor_tracker.h"

#include "platform/x11/picture_scaler.h"

namespace sharecap::platform::x11 {

void CursorTracker::readImage(xcb_connection_t* c, xcb_xfixes_get_cursor_image_cookie_t cookie) {
  auto image = readReply(c, xcb_xfixes_get_cursor_image_reply, cookie);
  if (!image) return;
  CursorImage picture;
  picture.width = image->width;
  picture.height = image->height;
  picture.hotX = image->xhot;
  picture.hotY = image->yhot;
  picture.serial = image->cursor_serial;
  const std::uint32_t* argb = xcb_xfixes_get_cursor_image_cursor_image(image.get());
  picture.argb.assign(argb, argb + xcb_xfixes_get_cursor_image_cursor_image_length(image.get()));
  overlay_.setImage(std::move(picture));
  imageStale_ = false;
}

bool CursorTracker::moved(const std::optional<PixelRect>& now) const {
  return now.has_value() != drawn_.has_value() ||
         (now && (!base::sameRect(*now, *drawn_) || overlay_.image().serial != serialDrawn_));
}

void CursorTracker::addMove(const std::optional<PixelRect>& now, std::int32_t width,
                            std::int32_t height, std::vector<PixelRect>& changed) const {
  for (const auto& r : {now, drawn_}) {
    if (r) {
      if (auto clipped = base::clipTo(*r, width, height)) changed.push_back(*clipped);
    }
  }
}

void CursorTracker::drawInto(GrabbedImage& image, const std::optional<PixelRect>& now) {
  if (now) {
    overlay_.draw(image.pixels, image.bytesPerRow, image.width, image.height,
                  now->x + overlay_.image().hotX, now->y + overlay_.image().hotY);
  }
  drawn_ = now;
  serialDrawn_ = overlay_.image().serial;
}

}  // namespace sharecap::platform::x11
