#pragma once

#include "platform/capture_service.h"

namespace sharecap::platform::mac {

// The capture service of macOS: ScreenCaptureKit's content query and streams behind the
// boundary. Made on first use, never destroyed.
CaptureService& screenCaptureKitService();

}  // namespace sharecap::platform::mac
