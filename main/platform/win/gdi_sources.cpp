/*
 * Takes pictures of a monitor or a window with GDI copies into a canvas that is kept between calls
 * and remade when the size changes. Both sources look their target up again on each next(), so
 * moves and resizes are followed and a vanished target becomes an error. The window source starts
 * undecided between printing the window and copying the screen, and settles by comparing the
 * results. A failed print switches it to the screen at any time, and nothing leads back from
 * there.
 */
#include "platform/win/gdi_sources.h"

#include <dwmapi.h>

#include <algorithm>
#include <cstring>

#include "platform/win/content_query.h"
#include "platform/win/win_error.h"
#include "platform/win/win_handles.h"

namespace sharecap::platform::win {

namespace {

#ifndef PW_RENDERFULLCONTENT
constexpr UINT PW_RENDERFULLCONTENT = 0x00000002;
#endif

// Makes `canvas` width x height, keeping it when it is already; false without memory.
bool sized(std::unique_ptr<Canvas>& canvas, std::int32_t width, std::int32_t height) {
  if (canvas && canvas->width() == width && canvas->height() == height) return true;
  // Replacing the canvas frees the old one, so a canvas pointer from an earlier Frame is no longer
  // valid after a change of size.
  canvas = Canvas::make(width, height);
  return canvas != nullptr;
}

Error noMemory() { return makeError(ErrorCode::noPicture, "No memory for a picture"); }

}  // namespace

bool isBlack(const Canvas& canvas) {
  for (std::int32_t y = 0; y < canvas.height(); ++y) {
    const std::uint8_t* row = canvas.pixels() + static_cast<std::size_t>(y) * canvas.bytesPerRow();
    for (std::int32_t x = 0; x < canvas.width(); ++x) {
      // The fourth byte is left out because GDI drawing does not maintain alpha, so it says
      // nothing about the picture. The first coloured pixel ends the scan; only a black picture is
      // read in full.
      if ((row[x * 4] | row[x * 4 + 1] | row[x * 4 + 2]) != 0) return false;
    }
  }
  return true;
}

FrameResult GdiDisplaySource::next() {
  const auto monitors = queryMonitors();
  const auto found = std::find_if(monitors.begin(), monitors.end(),
                                  [this](const Monitor& m) { return m.id == monitorId_; });
  if (found == monitors.end()) {
    return makeError(ErrorCode::displayGone,
                     "Display " + std::to_string(monitorId_) + " is no longer available");
  }
  const base::PixelRect& r = found->rect;
  if (!sized(canvas_, r.width, r.height)) return noMemory();
  ScreenDc screen;
  // CAPTUREBLT includes layered windows in the copy. The screen's coordinates are those of the
  // virtual screen, so r.x and r.y may be negative.
  if (!BitBlt(static_cast<HDC>(canvas_->dc()), 0, 0, r.width, r.height, screen.get(), r.x, r.y,
              SRCCOPY | CAPTUREBLT)) {
    return systemError("BitBlt of the screen", static_cast<std::int64_t>(GetLastError()));
  }
  return Frame{canvas_.get(), std::nullopt, true, r};
}

bool GdiWindowSource::print(const base::PixelRect& frame) {
  HWND window = windowHandle(windowId_);
  RECT whole{};
  if (!GetWindowRect(window, &whole)) return false;
  // PrintWindow draws the whole window from its rectangle's corner, so it needs a canvas of that
  // size. With the rectangle at x 93 and the frame at x 100, the copy into canvas_ starts at
  // column 7.
  if (!sized(printed_, whole.right - whole.left, whole.bottom - whole.top)) return false;
  if (!PrintWindow(window, static_cast<HDC>(printed_->dc()), PW_RENDERFULLCONTENT)) return false;
  // The frame DWM draws lies inside the window rectangle, which holds its invisible borders.
  return BitBlt(static_cast<HDC>(canvas_->dc()), 0, 0, frame.width, frame.height,
                static_cast<HDC>(printed_->dc()), frame.x - whole.left, frame.y - whole.top,
                SRCCOPY) != FALSE;
}

void GdiWindowSource::copyScreen(const base::PixelRect& frame) {
  ScreenDc screen;
  BitBlt(static_cast<HDC>(canvas_->dc()), 0, 0, frame.width, frame.height, screen.get(), frame.x,
         frame.y, SRCCOPY | CAPTUREBLT);
}

FrameResult GdiWindowSource::next() {
  HWND window = windowHandle(windowId_);
  if (!IsWindow(window))
    return makeError(ErrorCode::windowGone, "The window is no longer available");
  // A minimised or hidden window may come back, so it gives no new picture instead of an error
  // that would stop the stream.
  if (IsIconic(window) || !IsWindowVisible(window)) return Unchanged{};
  RECT r{};
  if (FAILED(DwmGetWindowAttribute(window, DWMWA_EXTENDED_FRAME_BOUNDS, &r, sizeof r))) {
    GetWindowRect(window, &r);
  }
  const base::PixelRect frame{r.left, r.top, r.right - r.left, r.bottom - r.top};
  if (frame.width <= 0 || frame.height <= 0) return Unchanged{};
  if (!sized(canvas_, frame.width, frame.height)) return noMemory();
  if (mode_ != Mode::screen) {
    const bool printed = print(frame);
    if (!printed) {
      // The picture is not lost: the copy at the end of this method runs in the same call and
      // fills the canvas from the screen.
      mode_ = Mode::screen;
    } else if (mode_ == Mode::undecided) {
      // A black picture is PrintWindow failing when the screen shows the window otherwise;
      // while both are black (a window not drawn yet, or a black one), the next picture decides.
      if (!isBlack(*canvas_)) {
        // From here on a black picture counts as the window's own content and is no longer
        // compared with the screen.
        mode_ = Mode::print;
      } else {
        // Overwrites the black print. If the screen copy is black too, the mode stays undecided
        // and that black picture is returned.
        copyScreen(frame);
        if (!isBlack(*canvas_)) mode_ = Mode::screen;
      }
    }
  }
  if (mode_ == Mode::screen) copyScreen(frame);
  return Frame{canvas_.get(), std::nullopt, true, frame};
}

}  // namespace sharecap::platform::win
