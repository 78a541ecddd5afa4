// The system's GPU capture paths behind the GpuCapture seam.
#include "platform/win/dxgi_duplication.h"
#include "platform/win/gpu_capture.h"
#include "platform/win/graphics_capture.h"

namespace sharecap::platform::win {

namespace {

// Forwards each request to the free function that opens that kind of session and keeps no state,
// so holders of a GpuCapture need not name those functions.
class SystemGpuCapture final : public GpuCapture {
 public:
  GpuOpened openGraphicsCapture(const GpuTarget& target, bool showsCursor) override {
    return openGraphicsCaptureSession(target, showsCursor);
  }
  // Duplication is handed only the target; no cursor choice reaches it.
  GpuOpened openDuplication(const GpuTarget& target) override {
    return openDuplicationSession(target);
  }
};

}  // namespace

std::unique_ptr<GpuCapture> systemGpuCapture() { return std::make_unique<SystemGpuCapture>(); }

}  // namespace sharecap::platform::win
