#pragma once

// X11 backend only (XCB).

#include <xcb/xfixes.h>

#include <cstdint>
#include <optional>
#include <vector>

#include "platform/sample_buffer.h"
#include "platform/x11/cursor_overlay.h"
#include "platform/x11/screen_grabber.h"

namespace sharecap::platform::x11 {

// The cursor as a stream draws it: its picture, fetched from XFixes again only after the server
// said that it changed, and where the last picture has it, so that a tick can tell whether the
// cursor moved or changed and which pixels that touched. Positions are in the picture's source
// pixels; absent means the cursor is not in the picture.
class CursorTracker {
 public:
  // The cursor's picture changed (an XFixes cursor notify): fetch it on the next tick.
  void markStale() { imageStale_ = true; }
  bool imageStale() const { return imageStale_; }
  // Takes the answer to xcb_xfixes_get_cursor_image; the picture stays stale when none came.
  void readImage(xcb_connection_t* c, xcb_xfixes_get_cursor_image_cookie_t cookie);

  // The rectangle the cursor covers with its hot spot at (x, y).
  PixelRect footprint(std::int32_t x, std::int32_t y) const { return overlay_.footprint(x, y); }
  // True when the cursor at `now` differs from the last picture's: moved, shown, hidden or changed.
  bool moved(const std::optional<PixelRect>& now) const;
  // Adds the areas that a move to `now` touches, clipped to width x height, to `changed`.
  void addMove(const std::optional<PixelRect>& now, std::int32_t width, std::int32_t height,
               std::vector<PixelRect>& changed) const;
  // Draws the cursor at `now` into `image` and remembers it as the last picture's.
  void drawInto(GrabbedImage& image, const std::optional<PixelRect>& now);
  // No picture has the cursor drawn any more (the source went out of sight).
  void forget() { drawn_.reset(); }

 private:
  CursorOverlay overlay_;
  bool imageStale_ = true;
  std::optional<PixelRect> drawn_;
  std::uint32_t serialDrawn_ = 0;
};

}  // namespace sharecap::platform::x11
