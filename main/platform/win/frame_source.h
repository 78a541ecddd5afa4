#pragma once

// Windows backend only.

#include <optional>
#include <variant>
#include <vector>

#include "base/pixel_rect.h"
#include "platform/error.h"

namespace sharecap::platform::win {

class Canvas;

// A picture that a source took: its canvas, which the source keeps and draws the next picture
// into, and the areas that changed since the source's previous picture (absent: anything may
// have changed, as after a change of size).
struct Frame {
  Canvas* canvas = nullptr;
  std::optional<std::vector<base::PixelRect>> changed;
  // True when the canvas holds a whole picture taken afresh, which the stream may draw on (the
  // cursor, what covers a left-out window) since the next picture replaces every pixel.
  bool fresh = false;
  // Where the picture lies on the virtual screen, in its pixels.
  base::PixelRect area;
};

// Nothing changed since the source's previous picture.
struct Unchanged {};

using FrameResult = std::variant<Frame, Unchanged, Error>;

// Where a stream's pictures come from: GDI, Windows.Graphics.Capture or desktop duplication.
// next() takes the picture of now without waiting for one; an error stops the stream. A source
// is used by one thread, the stream's producer.
class FrameSource {
 public:
  virtual ~FrameSource() = default;
  virtual FrameResult next() = 0;
};

}  // namespace sharecap::platform::win
