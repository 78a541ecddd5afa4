#pragma once

// Windows backend only.

#include <memory>

#include "platform/capture_service.h"
#include "platform/win/gpu_capture.h"

namespace sharecap::platform::win {

// The capture service of the Windows desktop. Displays are the monitors (ids: the hash of their
// device names), windows the visible, uncloaked, not minimised top-level windows, topmost first,
// with their processes' image names. Streams take their pictures through Windows.Graphics.Capture,
// desktop duplication (displays) or GDI, in that order of choice (picture_sources.h); a display
// stream paints what lies beneath the windows its filter leaves out over them. The system asks no
// permission for any of it. `gpu` must outlive the service and its streams.
class WinService final : public CaptureService {
 public:
  explicit WinService(GpuCapture& gpu);

  void getShareableContent(bool excludingDesktopWindows, bool onScreenWindowsOnly,
                           ContentHandler handler) override;
  std::shared_ptr<Stream> makeStream(const ContentFilter& filter,
                                     const StreamConfiguration& configuration,
                                     StreamDelegate& delegate) override;

 private:
  GpuCapture& gpu_;
};

}  // namespace sharecap::platform::win
