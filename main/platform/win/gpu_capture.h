#pragma once

// Windows backend only.
//
// The seam between the streams and the system's GPU capture paths: Windows.Graphics.Capture
// (Windows 10 1903 and later; displays and windows) and DXGI desktop duplication (displays). The
// system's implementation is systemGpuCapture(); tests give a fake that serves frames of the
// shapes each path gives.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <variant>
#include <vector>

#include "base/pixel_rect.h"
#include "platform/error.h"

namespace sharecap::platform::win {

// What to capture: a window (by its id), or a monitor (by its id, at its rectangle in the
// virtual screen).
struct GpuTarget {
  bool window = false;
  std::uint32_t id = 0;
  base::PixelRect monitor;
};

// A frame the system mapped for reading: BGRA rows of `rowPitch` bytes (at least width × 4) of a
// texture of width × height. Only the top-left contentWidth × contentHeight hold the picture
// (Windows.Graphics.Capture keeps its pool's size while a window shrinks). `dirty` are the areas
// changed since the session's previous frame, in the frame's pixels (desktop duplication's dirty
// and moved rectangles); absent when the path does not tell.
struct GpuFrame {
  const std::uint8_t* pixels = nullptr;
  std::size_t rowPitch = 0;
  std::int32_t width = 0;
  std::int32_t height = 0;
  std::int32_t contentWidth = 0;
  std::int32_t contentHeight = 0;
  std::optional<std::vector<base::PixelRect>> dirty;
};

enum class Acquired {
  frame,  // `frame` holds a new frame until release()
  none,   // nothing new since the previous frame
  lost,   // the session can no longer deliver (a desktop switch, a mode change): open a new one
};

// One capture session of one target, used by one thread.
class GpuSession {
 public:
  virtual ~GpuSession() = default;
  // Takes the newest frame without waiting; an error ends the stream.
  virtual std::variant<Acquired, Error> acquire(GpuFrame& frame) = 0;
  // Gives the frame of the last acquire() that returned `frame` back to the system.
  virtual void release() = 0;
  // True when the frames hold the cursor already.
  virtual bool drawsCursor() const = 0;
};

using GpuOpened = std::variant<std::unique_ptr<GpuSession>, Error>;

class GpuCapture {
 public:
  virtual ~GpuCapture() = default;
  // A session of Windows.Graphics.Capture, or the error where the system has none or refuses.
  virtual GpuOpened openGraphicsCapture(const GpuTarget& target, bool showsCursor) = 0;
  // A session of desktop duplication of a monitor, or the error.
  virtual GpuOpened openDuplication(const GpuTarget& target) = 0;
};

// The system's own GPU capture paths. Made once; it holds no device until a session is opened.
std::unique_ptr<GpuCapture> systemGpuCapture();

}  // namespace sharecap::platform::win
