#pragma once

// X11 backend only (XCB).

#include <cstdint>
#include <vector>

#include "platform/content.h"
#include "platform/x11/atoms.h"
#include "platform/x11/connection.h"
#include "platform/x11/extensions.h"

namespace sharecap::platform::x11 {

// A display: a RandR 1.5 monitor, or a whole screen when the server has no monitors.
struct Monitor {
  // The hash of the monitor's name (base::nameHash), the same across resets and restarts of the
  // server; or the screen's root window.
  std::uint32_t id = 0;
  xcb_window_t root = XCB_NONE;
  std::int32_t x = 0;  // in the root window's pixels
  std::int32_t y = 0;
  std::int32_t width = 0;
  std::int32_t height = 0;
};

// The active monitors in the server's order, each cut to the part of it on the screen; a monitor
// wholly beyond the screen's edge (the screen shrank below it) is not there.
std::vector<Monitor> queryMonitors(const Connection& connection, const Extensions& extensions);

// Window layers, on the scale of the other platform this boundary mirrors so that a parent sees
// the same numbers there and here. Only layer 0 is a plain application window.
inline constexpr std::int64_t kLayerNormal = 0;
inline constexpr std::int64_t kLayerDesktop = -2147483623;
inline constexpr std::int64_t kLayerFloating = 3;  // utility, toolbar, splash, "above"
inline constexpr std::int64_t kLayerDock = 20;
inline constexpr std::int64_t kLayerNotification = 25;
inline constexpr std::int64_t kLayerMenu = 101;  // menus and combo boxes
inline constexpr std::int64_t kLayerTooltip = 200;
inline constexpr std::int64_t kLayerDragging = 500;

// Displays, top-level windows (topmost first) and the windows' applications. Every request of a
// step is sent before the first reply is read.
ShareableContent queryContent(const Connection& connection, const Extensions& extensions,
                              const Atoms& atoms, bool excludingDesktopWindows,
                              bool onScreenWindowsOnly);

}  // namespace sharecap::platform::x11
