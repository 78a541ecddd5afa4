/*
 * Fills an Atoms value for one connection by walking a single table of names and target fields
 * twice: the first pass sends the requests, the second collects the replies by the same index.
 */
#include "platform/x11/atoms.h"

#include <cstring>
#include <utility>

namespace sharecap::platform::x11 {

Atoms Atoms::intern(xcb_connection_t* c) {
  Atoms atoms;
  // Each pointer aims at a field of the local `atoms`, so the table is only good inside this call.
  // A new atom needs its field and a row here; the sizes below follow.
  const std::pair<const char*, xcb_atom_t*> names[] = {
      {"UTF8_STRING", &atoms.utf8String},
      {"COMPOUND_TEXT", &atoms.compoundText},
      {"WM_STATE", &atoms.wmState},
      {"_NET_SUPPORTING_WM_CHECK", &atoms.netSupportingWmCheck},
      {"_NET_CLIENT_LIST_STACKING", &atoms.netClientListStacking},
      {"_NET_CURRENT_DESKTOP", &atoms.netCurrentDesktop},
      {"_NET_WM_DESKTOP", &atoms.netWmDesktop},
      {"_NET_WM_NAME", &atoms.netWmName},
      {"_NET_WM_PID", &atoms.netWmPid},
      {"_NET_WM_STATE", &atoms.netWmState},
      {"_NET_WM_STATE_HIDDEN", &atoms.netWmStateHidden},
      {"_NET_WM_STATE_STICKY", &atoms.netWmStateSticky},
      {"_NET_WM_STATE_ABOVE", &atoms.netWmStateAbove},
      {"_NET_WM_WINDOW_TYPE", &atoms.netWmWindowType},
      {"_NET_WM_WINDOW_TYPE_DESKTOP", &atoms.typeDesktop},
      {"_NET_WM_WINDOW_TYPE_DOCK", &atoms.typeDock},
      {"_NET_WM_WINDOW_TYPE_TOOLBAR", &atoms.typeToolbar},
      {"_NET_WM_WINDOW_TYPE_MENU", &atoms.typeMenu},
      {"_NET_WM_WINDOW_TYPE_UTILITY", &atoms.typeUtility},
      {"_NET_WM_WINDOW_TYPE_SPLASH", &atoms.typeSplash},
      {"_NET_WM_WINDOW_TYPE_DIALOG", &atoms.typeDialog},
      {"_NET_WM_WINDOW_TYPE_DROPDOWN_MENU", &atoms.typeDropdownMenu},
      {"_NET_WM_WINDOW_TYPE_POPUP_MENU", &atoms.typePopupMenu},
      {"_NET_WM_WINDOW_TYPE_TOOLTIP", &atoms.typeTooltip},
      {"_NET_WM_WINDOW_TYPE_NOTIFICATION", &atoms.typeNotification},
      {"_NET_WM_WINDOW_TYPE_COMBO", &atoms.typeCombo},
      {"_NET_WM_WINDOW_TYPE_DND", &atoms.typeDnd},
      {"_NET_WM_WINDOW_TYPE_NORMAL", &atoms.typeNormal},
  };
  constexpr std::size_t count = std::size(names);
  std::array<xcb_intern_atom_cookie_t, count> cookies{};
  for (std::size_t i = 0; i < count; ++i) {
    // The 0 (only_if_exists off) makes the server create a name it does not know yet. The length
    // leaves out the terminating null: 8 for "WM_STATE".
    cookies[i] = xcb_intern_atom(c, 0, static_cast<std::uint16_t>(std::strlen(names[i].first)),
                                 names[i].first);
  }
  for (std::size_t i = 0; i < count; ++i) {
    // On a broken connection each reply is null, so the caller gets the default values and no
    // error from here.
    if (auto reply = readReply(c, xcb_intern_atom_reply, cookies[i])) {
      *names[i].second = reply->atom;
    }
  }
  return atoms;
}

}  // namespace sharecap::platform::x11
