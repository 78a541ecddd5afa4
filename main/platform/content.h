#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace sharecap::platform {

struct Display {
  std::uint32_t displayID = 0;
  std::int64_t width = 0;
  std::int64_t height = 0;
};

struct RunningApplication {
  std::int32_t processID = 0;
  std::string applicationName;
};

// A rectangle in points. Its fields may hold any double, NaN and infinities included, when a
// backend cannot tell a window's geometry.
struct Rect {
  double x = 0;
  double y = 0;
  double width = 0;
  double height = 0;
};

// No window has id 0. A service whose desktop lets the user pick a window in a dialog of its own,
// and cannot list them, holds one Window with this id in its snapshot: without title, owner or
// size, so that no listing shows it. Capturing it opens the dialog.
inline constexpr std::uint32_t kPickedWindowID = 0;

struct Window {
  std::uint32_t windowID = 0;
  std::optional<std::string> title;  // absent when the window has none
  Rect frame;
  std::int64_t windowLayer = 0;
  std::optional<RunningApplication> owningApplication;  // absent when no application owns it
};

// One snapshot of what can be captured; the lists keep the service's order.
struct ShareableContent {
  std::vector<Display> displays;
  std::vector<Window> windows;
  std::vector<RunningApplication> applications;
};

}  // namespace sharecap::platform
