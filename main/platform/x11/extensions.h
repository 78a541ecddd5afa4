#pragma once

// X11 backend only (XCB).

#include <cstdint>

#include "platform/x11/connection.h"

namespace sharecap::platform::x11 {

// What the server offers of the extensions this backend uses. Probed once per connection; every
// user falls back when a piece is missing instead of failing (no MIT-SHM: plain GetImage; no
// RandR 1.5: one display per screen; no X-Resource: the window's own _NET_WM_PID claim).
struct Extensions {
  bool shm = false;  // MIT-SHM offered; whether it works (a local server) shows at the attach
  bool randrMonitors = false;  // RandR 1.5 or later: monitors
  bool randr = false;          // any RandR: change notifications
  bool damage = false;         // Damage 1.1
  bool xfixes = false;         // XFixes 2.0: regions and cursor images
  bool res = false;            // X-Resource 1.2: client process ids
  bool composite = false;      // Composite 0.2: window pixmaps
  bool xinput2 = false;        // XInput 2.0: raw pointer motion, wherever the pointer is
  std::uint8_t randrEventBase = 0;
  std::uint8_t damageEventBase = 0;
  std::uint8_t xfixesEventBase = 0;
  std::uint8_t xinputOpcode = 0;  // XInput's events come as generic events of this extension
};

// Asks for every extension at once and then reads the answers.
Extensions probeExtensions(xcb_connection_t* connection);

}  // namespace sharecap::platform::x11
