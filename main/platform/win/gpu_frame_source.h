#pragma once

// Windows backend only.

#include <functional>
#include <memory>

#include "platform/win/canvas.h"
#include "platform/win/frame_source.h"
#include "platform/win/gpu_capture.h"

namespace sharecap::platform::win {

// The pictures of a GPU capture session, copied into a canvas of the content's size (the part of
// the frame that holds the picture, row pitch and all). A frame's dirty areas, clipped to the
// content, are the changed areas; a frame without them, or of another size than the one before,
// changes everything. A session that is lost is opened again through `reopen` on the next
// picture, and the first picture after that changes everything too.
class GpuFrameSource final : public FrameSource {
 public:
  using Reopen = std::function<GpuOpened()>;
  // `area` is where the pictures lie on the virtual screen.
  GpuFrameSource(std::unique_ptr<GpuSession> session, Reopen reopen, base::PixelRect area);

  FrameResult next() override;
  bool drawsCursor() const { return drawsCursor_; }

 private:
  std::unique_ptr<GpuSession> session_;
  Reopen reopen_;
  std::unique_ptr<Canvas> canvas_;
  bool drawsCursor_ = false;
  bool wholeNext_ = true;
  base::PixelRect area_;
};

}  // namespace sharecap::platform::win
