#pragma once

// Windows backend only.

#include <cstdint>
#include <memory>

#include "platform/win/canvas.h"
#include "platform/win/frame_source.h"

namespace sharecap::platform::win {

// A monitor's pictures through GDI: a BitBlt of its rectangle of the screen, every picture whole
// and fresh (the changes are for the stream to find). A monitor that is no longer there stops the
// stream.
class GdiDisplaySource final : public FrameSource {
 public:
  explicit GdiDisplaySource(std::uint32_t monitorId) : monitorId_(monitorId) {}
  FrameResult next() override;

 private:
  std::uint32_t monitorId_;
  std::unique_ptr<Canvas> canvas_;
};

// A window's pictures through GDI: PrintWindow with PW_RENDERFULLCONTENT, cut to the frame DWM
// draws. Where PrintWindow cannot render the window (it fails, or its first picture comes back
// wholly black, as wine renders only its own process's windows), the window's rectangle of the
// screen is taken instead, which shows what covers it. A minimised window gives no new picture;
// a closed one stops the stream.
class GdiWindowSource final : public FrameSource {
 public:
  explicit GdiWindowSource(std::uint32_t windowId) : windowId_(windowId) {}
  FrameResult next() override;

 private:
  enum class Mode { undecided, print, screen };
  bool print(const base::PixelRect& frame);
  void copyScreen(const base::PixelRect& frame);

  std::uint32_t windowId_;
  Mode mode_ = Mode::undecided;
  std::unique_ptr<Canvas> canvas_;
  std::unique_ptr<Canvas> printed_;  // the whole window rectangle, for PrintWindow
};

// Whether every pixel of the canvas is black.
bool isBlack(const Canvas& canvas);

}  // namespace sharecap::platform::win
