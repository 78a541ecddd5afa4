// The system's GPU capture paths behind the GpuCapture seam.
#include "platform/win/dxgi_duplication.h"
#include "platform/win/gpu_capture.h"
#include "platform/win/win_error.h"

namespace sharecap::platform::win {

namespace {

class SystemGpuCapture final : public GpuCapture {
 public:
  GpuOpened openGraphicsCapture(const GpuTarget&, bool) override {
    return makeError(ErrorCode::notSupported, "Windows.Graphics.Capture is not available");
  }
  GpuOpened openDuplication(const GpuTarget& target) override {
    return openDuplicationSession(target);
  }
};

}  // namespace

std::unique_ptr<GpuCapture> systemGpuCapture() { return std::make_unique<SystemGpuCapture>(); }

}  // namespace sharecap::platform::win
