/*
 * Turns the frames of a GPU capture session into pictures in a canvas this object owns. A call of
 * next() opens a session if none is held, acquires a frame, copies its whole content or just the
 * dirty areas, and gives the frame back on leaving. The canvas keeps its pixels between calls, so
 * a partial copy is right only on top of a complete earlier one; wholeNext_ marks when there is
 * none.
 */
#include "platform/win/gpu_frame_source.h"

#include <algorithm>
#include <cstring>
#include <functional>

#include "base/placement.h"
#include "platform/win/win_error.h"

namespace sharecap::platform::win {

GpuFrameSource::GpuFrameSource(std::unique_ptr<GpuSession> session, Reopen reopen,
                               base::PixelRect area)
    : session_(std::move(session)), reopen_(std::move(reopen)), area_(area) {
  drawsCursor_ = session_ && session_->drawsCursor();
}

FrameResult GpuFrameSource::next() {
  if (!session_) {
    GpuOpened opened = reopen_();
    if (auto* error = std::get_if<Error>(&opened)) return *error;
    session_ = std::move(std::get<std::unique_ptr<GpuSession>>(opened));
    drawsCursor_ = session_->drawsCursor();
    wholeNext_ = true;
  }
  GpuFrame frame;
  auto acquired = session_->acquire(frame);
  if (auto* error = std::get_if<Error>(&acquired)) return *error;
  switch (std::get<Acquired>(acquired)) {
    case Acquired::none:
      return Unchanged{};
    case Acquired::lost:
      // Only the session goes; the next call reopens it. If that fails, session_ is still null and
      // the call after tries again.
      session_.reset();
      return Unchanged{};
    case Acquired::frame:
      break;
  }
  // The frame goes back to the system whatever happens below.
  struct Release {
    GpuSession& session;
    ~Release() { session.release(); }
  } release{*session_};
  // A window that grew may report more content than its texture holds: 1000 in a texture 800 wide
  // gives 800, so no row is read past its end.
  const std::int32_t width = std::clamp(frame.contentWidth, 0, frame.width);
  const std::int32_t height = std::clamp(frame.contentHeight, 0, frame.height);
  if (width <= 0 || height <= 0 || frame.pixels == nullptr ||
      frame.rowPitch < static_cast<std::size_t>(frame.width) * 4) {
    return Unchanged{};
  }
  if (!canvas_ || canvas_->width() != width || canvas_->height() != height) {
    canvas_ = Canvas::make(width, height);
    if (!canvas_) return makeError(ErrorCode::noPicture, "No memory for a picture");
    wholeNext_ = true;
  }
  // The frame points at canvas_ without owning it, and a later next() with another size replaces
  // that canvas.
  Frame out{canvas_.get(), std::nullopt, false, {area_.x, area_.y, width, height}};
  const std::size_t rowBytes = static_cast<std::size_t>(width) * 4;
  const auto copyRect = [&](const base::PixelRect& r) {
    for (std::int32_t y = r.y; y < r.y + r.height; ++y) {
      std::memcpy(canvas_->pixels() + static_cast<std::size_t>(y) * canvas_->bytesPerRow() +
                      static_cast<std::size_t>(r.x) * 4,
                  frame.pixels + static_cast<std::size_t>(y) * frame.rowPitch +
                      static_cast<std::size_t>(r.x) * 4,
                  static_cast<std::size_t>(r.width) * 4);
    }
  };
  if (wholeNext_ || !frame.dirty) {
    for (std::int32_t y = 0; y < height; ++y) {
      std::memcpy(canvas_->pixels() + static_cast<std::size_t>(y) * canvas_->bytesPerRow(),
                  frame.pixels + static_cast<std::size_t>(y) * frame.rowPitch, rowBytes);
    }
    // Cleared only after a full copy, so an unusable frame before it leaves the request standing.
    wholeNext_ = false;
    return out;
  }
  std::vector<base::PixelRect> changed;
  for (const base::PixelRect& r : *frame.dirty) {
    if (auto clipped = base::clipTo(r, width, height)) {
      copyRect(*clipped);
      changed.push_back(*clipped);
    }
  }
  if (changed.empty()) return Unchanged{};
  out.changed = std::move(changed);
  return out;
}

}  // namespace sharecap::platform::win
