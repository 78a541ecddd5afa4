#pragma once

// X11 backend only (XCB).

#include <array>
#include <cstddef>

#include "platform/x11/connection.h"

namespace sharecap::platform::x11 {

// The atoms this backend reads, interned together in one round trip. An atom the server could not
// intern stays XCB_ATOM_NONE, which matches no property.
struct Atoms {
  xcb_atom_t utf8String = XCB_ATOM_NONE;
  xcb_atom_t compoundText = XCB_ATOM_NONE;
  xcb_atom_t wmState = XCB_ATOM_NONE;
  xcb_atom_t netSupportingWmCheck = XCB_ATOM_NONE;
  xcb_atom_t netClientListStacking = XCB_ATOM_NONE;
  xcb_atom_t netCurrentDesktop = XCB_ATOM_NONE;
  xcb_atom_t netWmDesktop = XCB_ATOM_NONE;
  xcb_atom_t netWmName = XCB_ATOM_NONE;
  xcb_atom_t netWmPid = XCB_ATOM_NONE;
  xcb_atom_t netWmState = XCB_ATOM_NONE;
  xcb_atom_t netWmStateHidden = XCB_ATOM_NONE;
  xcb_atom_t netWmStateSticky = XCB_ATOM_NONE;
  xcb_atom_t netWmStateAbove = XCB_ATOM_NONE;
  xcb_atom_t netWmWindowType = XCB_ATOM_NONE;
  xcb_atom_t typeDesktop = XCB_ATOM_NONE;
  xcb_atom_t typeDock = XCB_ATOM_NONE;
  xcb_atom_t typeToolbar = XCB_ATOM_NONE;
  xcb_atom_t typeMenu = XCB_ATOM_NONE;
  xcb_atom_t typeUtility = XCB_ATOM_NONE;
  xcb_atom_t typeSplash = XCB_ATOM_NONE;
  xcb_atom_t typeDialog = XCB_ATOM_NONE;
  xcb_atom_t typeDropdownMenu = XCB_ATOM_NONE;
  xcb_atom_t typePopupMenu = XCB_ATOM_NONE;
  xcb_atom_t typeTooltip = XCB_ATOM_NONE;
  xcb_atom_t typeNotification = XCB_ATOM_NONE;
  xcb_atom_t typeCombo = XCB_ATOM_NONE;
  xcb_atom_t typeDnd = XCB_ATOM_NONE;
  xcb_atom_t typeNormal = XCB_ATOM_NONE;

  static Atoms intern(xcb_connection_t* connection);
};

}  // namespace sharecap::platform::x11
