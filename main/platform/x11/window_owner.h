#pragma once

// X11 backend only (XCB).

#include <sys/types.h>
#include <xcb/res.h>

#include <optional>

#include "platform/x11/connection.h"

namespace sharecap::platform::x11 {

// The questions that tell which process owns a window, in flight together.
struct OwnerQuestions {
  xcb_get_property_cookie_t netWmPid{};
  std::optional<xcb_res_query_client_ids_cookie_t> client;  // with X-Resource only
};

// Asks who owns `window`: its client's process through X-Resource when `res` is set, and the
// window's _NET_WM_PID (`netWmPid`, the atom).
OwnerQuestions askOwner(xcb_connection_t* c, xcb_window_t window, xcb_atom_t netWmPid, bool res);

// The owner: the process of the client that made the window, as X-Resource tells (the kernel's
// word), else the window's _NET_WM_PID (the client's claim), else nothing. Reads every answer.
std::optional<pid_t> readOwner(xcb_connection_t* c, const OwnerQuestions& questions);

}  // namespace sharecap::platform::x11
