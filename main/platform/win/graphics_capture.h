#pragma once

// Windows backend only.

#include "platform/win/gpu_capture.h"

namespace sharecap::platform::win {

// A Windows.Graphics.Capture session of the monitor or window `target` names: an item made with
// CreateForMonitor or CreateForWindow, a free-threaded frame pool of two BGRA buffers on a
// Direct3D 11 device (through CreateDirect3D11DeviceFromDXGIDevice, looked up at run time), the
// cursor captured as `showsCursor` says and, where the system lets it go, no border. A frame pool
// whose size is no longer the content's is made again at the content's size. The error where the
// system has no such capture (before Windows 10 1903, or under wine) or refuses it.
GpuOpened openGraphicsCaptureSession(const GpuTarget& target, bool showsCursor);

}  // namespace sharecap::platform::win
