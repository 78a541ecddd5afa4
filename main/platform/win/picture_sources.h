#pragma once

// Windows backend only.

#include <cstdint>
#include <string>

#include "platform/win/gpu_capture.h"
#include "platform/win/win_stream.h"

namespace sharecap::platform::win {

// Which path a source takes its pictures through.
enum class PicturePath { graphicsCapture, duplication, gdi };

// Opens the pictures of a monitor (`window` false) or a window: Windows.Graphics.Capture where
// the system has it, else, for a monitor, desktop duplication, else GDI. A monitor or window that
// is not there is the error. `path` (when given) is told which path was taken.
std::variant<Error, OpenedSource> openPictureSource(GpuCapture& gpu, bool window, std::uint32_t id,
                                                    bool showsCursor, PicturePath* path = nullptr);

}  // namespace sharecap::platform::win
