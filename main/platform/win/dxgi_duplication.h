#pragma once

// Windows backend only.

#include "platform/win/gpu_capture.h"

namespace sharecap::platform::win {

// A desktop duplication session of the monitor `target` names (by the hash of its device name),
// on a Direct3D 11 device of the adapter it is attached to. Frames are copied to a staging
// texture and mapped; their dirty and moved rectangles are the dirty areas. Only 32-bit BGRA
// desktops are taken; the cursor is not in the frames.
GpuOpened openDuplicationSession(const GpuTarget& target);

}  // namespace sharecap::platform::win
