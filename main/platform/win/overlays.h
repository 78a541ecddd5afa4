#pragma once

// Windows backend only.

#include <sys/types.h>

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <vector>

#include "base/pixel_rect.h"
#include "platform/capture_service.h"
#include "platform/win/canvas.h"
#include "platform/win/content_query.h"

namespace sharecap::platform::win {

// Draws the cursor, where the system shows one, into `canvas`, whose picture lies at `area` of
// the virtual screen. Returns the part of the canvas it may have drawn on.
std::optional<base::PixelRect> drawCursor(Canvas& canvas, const base::PixelRect& area);

// Which top-level windows a display filter leaves out of the picture. With rule `excluding`, a
// window is left out when its owner is one of the listed processes or a descendant of one; with
// rule `including`, only the listed processes' own windows show. The filter's exceptingWindows
// are always left out.
struct WindowRule {
  ApplicationRule rule = ApplicationRule::excluding;
  std::vector<pid_t> processes;
  std::vector<std::uint32_t> exceptingWindows;

  static WindowRule of(const DisplayFilter& filter);
  // True when the filter shows every window, so that a stream needs no painter.
  bool showsEverything() const;
  // True when windows of process `owner` are left out; `parents` is every process's parent, as
  // one snapshot of the process tree has them.
  bool hides(std::uint32_t owner, const std::map<std::uint32_t, std::uint32_t>& parents) const;
};

// Paints over the windows that a WindowRule leaves out what lies beneath them, as if they were not
// there: the desktop's wallpaper and the shown windows below them, each rendered by PrintWindow,
// in their stacking order. Only the parts of the left-out windows that no shown window above them
// covers are painted, so the rest of the picture stays the screen's own. Where the system cannot
// render another process's window (wine), that window is black there. Used by one thread.
class ExclusionPainter {
 public:
  explicit ExclusionPainter(WindowRule rule) : rule_(std::move(rule)) {}

  // Paints into `canvas`, whose picture lies at `area` of the virtual screen. Returns the box
  // of the canvas it painted; nothing when no left-out window meets the picture.
  std::optional<base::PixelRect> paint(Canvas& canvas, const base::PixelRect& area);

 private:
  bool hides(const TopWindow& window, std::map<std::uint32_t, bool>& known,
             std::optional<std::map<std::uint32_t, std::uint32_t>>& parents) const;
  void compose(const std::vector<TopWindow>& below, const base::PixelRect& box);

  WindowRule rule_;
  std::unique_ptr<Canvas> composed_;  // what lies beneath, in the box around the left-out parts
  std::unique_ptr<Canvas> printed_;   // one window, as PrintWindow renders it
};

}  // namespace sharecap::platform::win
