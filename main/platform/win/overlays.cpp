/*
 * Draws on a finished screen picture: the cursor, and, over the windows a filter leaves out, what
 * lies beneath them. paint() walks the top-level windows to find the visible parts of the left-out
 * ones, compose() builds the desktop and the shown windows below in composed_, and paint() copies
 * that into the picture through a clip region. Windows and regions are in virtual screen
 * coordinates until the origin of `area` is taken off.
 */
#include "platform/win/overlays.h"

#include <algorithm>

#include "base/process_tree.h"
#include "platform/win/win_handles.h"

namespace sharecap::platform::win {

namespace {

#ifndef PW_RENDERFULLCONTENT
constexpr UINT PW_RENDERFULLCONTENT = 0x00000002;
#endif

bool intersects(const base::PixelRect& a, const base::PixelRect& b) {
  return a.x < b.x + b.width && b.x < a.x + a.width && a.y < b.y + b.height && b.y < a.y + a.height;
}

UniqueRegion regionOf(const base::PixelRect& r) {
  return UniqueRegion(CreateRectRgn(r.x, r.y, r.x + r.width, r.y + r.height));
}

// The size of a cursor's picture, from the bitmaps GetIconInfo made (which it deletes).
SIZE cursorSize(ICONINFO& info) {
  // The system's cursor size stands when there is no mask to measure. A mask of 32 by 64 without a
  // colour bitmap gives 32 by 32.
  SIZE size{GetSystemMetrics(SM_CXCURSOR), GetSystemMetrics(SM_CYCURSOR)};
  BITMAP bitmap{};
  if (info.hbmMask != nullptr && GetObjectW(info.hbmMask, sizeof bitmap, &bitmap) != 0) {
    size.cx = bitmap.bmWidth;
    // A monochrome cursor's mask holds its AND and XOR halves one above the other.
    size.cy = info.hbmColor != nullptr ? bitmap.bmHeight : bitmap.bmHeight / 2;
  }
  if (info.hbmMask != nullptr) DeleteObject(info.hbmMask);
  if (info.hbmColor != nullptr) DeleteObject(info.hbmColor);
  return size;
}

}  // namespace

std::optional<base::PixelRect> drawCursor(Canvas& canvas, const base::PixelRect& area) {
  CURSORINFO cursor{};
  cursor.cbSize = sizeof cursor;
  if (!GetCursorInfo(&cursor) || (cursor.flags & CURSOR_SHOWING) == 0 ||
      cursor.hCursor == nullptr) {
    return std::nullopt;
  }
  ICONINFO info{};
  if (!GetIconInfo(cursor.hCursor, &info)) return std::nullopt;
  const SIZE size = cursorSize(info);
  // The hot spot, not the corner, lies at the cursor's position: at 2000, with a hot spot of 5 and
  // an area that starts at 1920, x is 75.
  const int x = cursor.ptScreenPos.x - static_cast<int>(info.xHotspot) - area.x;
  const int y = cursor.ptScreenPos.y - static_cast<int>(info.yHotspot) - area.y;
  const base::PixelRect covered{x, y, size.cx, size.cy};
  if (!intersects(covered, {0, 0, canvas.width(), canvas.height()})) return std::nullopt;
  DrawIconEx(static_cast<HDC>(canvas.dc()), x, y, cursor.hCursor, 0, 0, 0, nullptr, DI_NORMAL);
  // Not clipped to the canvas, so at its edge x or y can be negative.
  return covered;
}

WindowRule WindowRule::of(const DisplayFilter& filter) {
  WindowRule rule;
  rule.rule = filter.rule;
  for (const RunningApplication& application : filter.applications) {
    // Process 0 is no process: a parent that the system could not tell.
    if (application.processID > 0) rule.processes.push_back(application.processID);
  }
  for (const Window& window : filter.exceptingWindows)
    rule.exceptingWindows.push_back(window.windowID);
  return rule;
}

bool WindowRule::showsEverything() const {
  // The kind of rule matters: an including rule with an empty list hides every window.
  return rule == ApplicationRule::excluding && processes.empty() && exceptingWindows.empty();
}

bool WindowRule::hides(std::uint32_t owner,
                       const std::map<std::uint32_t, std::uint32_t>& parents) const {
  const auto listed = [this](std::uint32_t pid) {
    return std::find(processes.begin(), processes.end(), static_cast<pid_t>(pid)) !=
           processes.end();
  };
  if (rule == ApplicationRule::including) return !listed(owner);
  // A process missing from the snapshot gets parent 0, which of() never lists, so an unknown
  // ancestor matches nothing.
  return base::isSameOrDescendant(static_cast<pid_t>(owner), processes, [&](pid_t pid) {
    const auto parent = parents.find(static_cast<std::uint32_t>(pid));
    return parent == parents.end() ? pid_t{0} : static_cast<pid_t>(parent->second);
  });
}

// The excepted windows are looked up one by one, before the rule. The rule's answer depends on the
// process alone, so `known` keeps it for the other windows of that process in the same picture.
bool ExclusionPainter::hides(const TopWindow& window, std::map<std::uint32_t, bool>& known,
                             std::optional<std::map<std::uint32_t, std::uint32_t>>& parents) const {
  if (std::find(rule_.exceptingWindows.begin(), rule_.exceptingWindows.end(), window.id) !=
      rule_.exceptingWindows.end()) {
    return true;
  }
  auto found = known.find(window.processId);
  if (found == known.end()) {
    // One snapshot of the process tree a picture, taken when a window first needs it.
    if (!parents) parents = base::processParents();
    found = known.emplace(window.processId, rule_.hides(window.processId, *parents)).first;
  }
  return found->second;
}

std::optional<base::PixelRect> ExclusionPainter::paint(Canvas& canvas,
                                                       const base::PixelRect& area) {
  const std::vector<TopWindow> windows = queryTopWindows();
  std::map<std::uint32_t, bool> known;
  std::optional<std::map<std::uint32_t, std::uint32_t>> parents;
  UniqueRegion hidden(CreateRectRgn(0, 0, 0, 0));
  UniqueRegion covered(CreateRectRgn(0, 0, 0, 0));
  std::vector<TopWindow> below;  // the shown windows below the topmost left-out one
  bool seenHidden = false;
  // This needs the topmost window first, as `covered` gathers the shown windows met so far. A
  // left-out window from 50 to 150 under a shown one from 0 to 100 adds only 100 to 150 to
  // `hidden`.
  for (const TopWindow& window : windows) {
    if (!intersects(window.rect, area)) continue;
    UniqueRegion own = regionOf(window.rect);
    if (hides(window, known, parents)) {
      seenHidden = true;
      CombineRgn(own.get(), own.get(), covered.get(), RGN_DIFF);
      CombineRgn(hidden.get(), hidden.get(), own.get(), RGN_OR);
    } else {
      if (seenHidden) below.push_back(window);
      CombineRgn(covered.get(), covered.get(), own.get(), RGN_OR);
    }
  }
  UniqueRegion picture = regionOf(area);
  if (CombineRgn(hidden.get(), hidden.get(), picture.get(), RGN_AND) == NULLREGION) {
    return std::nullopt;
  }
  RECT boxRect{};
  GetRgnBox(hidden.get(), &boxRect);
  const base::PixelRect box{boxRect.left, boxRect.top, boxRect.right - boxRect.left,
                            boxRect.bottom - boxRect.top};
  compose(below, box);
  if (!composed_) return std::nullopt;
  HDC dc = static_cast<HDC>(canvas.dc());
  OffsetRgn(hidden.get(), -area.x, -area.y);
  // The box can also hold pixels of shown windows between the left-out parts; the clip keeps the
  // copy off them. It is in canvas pixels, hence the offset before it.
  SelectClipRgn(dc, hidden.get());
  BitBlt(dc, box.x - area.x, box.y - area.y, box.width, box.height,
         static_cast<HDC>(composed_->dc()), 0, 0, SRCCOPY);
  // The canvas's context is used again, and a clip left in it would cut later drawing such as the
  // cursor's.
  SelectClipRgn(dc, nullptr);
  return base::PixelRect{box.x - area.x, box.y - area.y, box.width, box.height};
}

void ExclusionPainter::compose(const std::vector<TopWindow>& below, const base::PixelRect& box) {
  // The canvas grows but never shrinks: one of 200 by 400 and a box of 300 by 200 make it 300 by
  // 400. Pixels outside the box may be old, and paint() does not copy them.
  if (!composed_ || composed_->width() < box.width || composed_->height() < box.height) {
    composed_ = Canvas::make(std::max(box.width, composed_ ? composed_->width() : 0),
                             std::max(box.height, composed_ ? composed_->height() : 0));
    if (!composed_) return;
  }
  HDC dc = static_cast<HDC>(composed_->dc());
  RECT all{0, 0, box.width, box.height};
  FillRect(dc, &all, GetSysColorBrush(COLOR_DESKTOP));
  // The wallpaper, in the screen's coordinates.
  POINT previous{};
  // Screen point (box.x, box.y) now falls on pixel 0, 0. The origin is put back because the copies
  // below count from the box's corner.
  SetWindowOrgEx(dc, box.x, box.y, &previous);
  PaintDesktop(dc);
  SetWindowOrgEx(dc, previous.x, previous.y, nullptr);
  // Bottom to top, so that each window covers the ones below it.
  for (auto w = below.rbegin(); w != below.rend(); ++w) {
    if (!intersects(w->rect, box)) continue;
    HWND window = windowHandle(w->id);
    RECT whole{};
    // PrintWindow renders the full window rectangle, so printed_ takes its size and not that of
    // w->rect. If the window starts at 93 and its drawn frame at 100, the copy below starts 7
    // pixels in.
    if (!GetWindowRect(window, &whole)) continue;
    const int width = whole.right - whole.left;
    const int height = whole.bottom - whole.top;
    if (width <= 0 || height <= 0) continue;
    if (!printed_ || printed_->width() != width || printed_->height() != height) {
      printed_ = Canvas::make(width, height);
      if (!printed_) continue;
    }
    // A window that cannot be rendered is passed over, and what lies below it shows in its place.
    if (!PrintWindow(window, static_cast<HDC>(printed_->dc()), PW_RENDERFULLCONTENT)) continue;
    // Only the frame DWM draws, not the window rectangle's invisible borders.
    BitBlt(dc, w->rect.x - box.x, w->rect.y - box.y, w->rect.width, w->rect.height,
           static_cast<HDC>(printed_->dc()), w->rect.x - whole.left, w->rect.y - whole.top,
           SRCCOPY);
  }
}

}  // namespace sharecap::platform::win
