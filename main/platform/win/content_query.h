#pragma once

// Windows backend only.

#include <cstdint>
#include <string>
#include <vector>

#include "base/pixel_rect.h"
#include "platform/content.h"

namespace sharecap::platform::win {

// A display: one monitor of the desktop, in the virtual screen's pixels.
struct Monitor {
  // The hash of the monitor's device name (base::nameHash of "\\.\DISPLAY1", say), the same
  // across runs as long as the monitor keeps its place.
  std::uint32_t id = 0;
  base::PixelRect rect;
};

// The monitors in the system's order.
std::vector<Monitor> queryMonitors();

// A top-level window as the listing and the display streams see it.
struct TopWindow {
  std::uint32_t id = 0;  // the window's handle (win_handles.h)
  std::uint32_t processId = 0;
  base::PixelRect rect;  // the frame that DWM draws, else the window rectangle
  std::string title;     // empty when it has none
  std::string className;
  bool toolWindow = false;  // a palette or utility window, not one of an application's own
};

// The visible, not cloaked and not minimised top-level windows, topmost first.
std::vector<TopWindow> queryTopWindows();

// Window layers, on the scale of the platform the boundary mirrors (as the X11 backend uses
// them): only layer 0 is a plain application window.
inline constexpr std::int64_t kLayerNormal = 0;
inline constexpr std::int64_t kLayerDesktop = -2147483623;
inline constexpr std::int64_t kLayerFloating = 3;
inline constexpr std::int64_t kLayerDock = 20;

// Displays, windows (topmost first) and the windows' processes. With `excludingDesktopWindows`,
// the desktop's own windows (the shell's wallpaper window) are left out.
ShareableContent queryContent(bool excludingDesktopWindows);

// Makes the process use physical pixels on every monitor, whatever its scale, where the system
// lets it choose. Called once, before any window or device context is used.
void usePhysicalPixels();

}  // namespace sharecap::platform::win
