#include "platform/x11/extensions.h"

#include <xcb/composite.h>
#include <xcb/damage.h>
#include <xcb/randr.h>
#include <xcb/res.h>
#include <xcb/shm.h>
#include <xcb/xfixes.h>
#include <xcb/xinput.h>

namespace sharecap::platform::x11 {

namespace {

bool present(xcb_connection_t* connection, xcb_extension_t* extension) {
  const xcb_query_extension_reply_t* data = xcb_get_extension_data(connection, extension);
  return data != nullptr && data->present != 0;
}

std::uint8_t eventBase(xcb_connection_t* connection, xcb_extension_t* extension) {
  const xcb_query_extension_reply_t* data = xcb_get_extension_data(connection, extension);
  return data != nullptr ? data->first_event : 0;
}

bool atLeast(std::uint32_t major, std::uint32_t minor, std::uint32_t wantMajor,
             std::uint32_t wantMinor) {
  return major > wantMajor || (major == wantMajor && minor >= wantMinor);
}

}  // namespace

Extensions probeExtensions(xcb_connection_t* c) {
  // The extension queries go out together; each answer is read once all are on their way.
  xcb_prefetch_extension_data(c, &xcb_shm_id);
  xcb_prefetch_extension_data(c, &xcb_randr_id);
  xcb_prefetch_extension_data(c, &xcb_damage_id);
  xcb_prefetch_extension_data(c, &xcb_xfixes_id);
  xcb_prefetch_extension_data(c, &xcb_res_id);
  xcb_prefetch_extension_data(c, &xcb_composite_id);
  xcb_prefetch_extension_data(c, &xcb_input_id);

  Extensions e;
  const bool shm = present(c, &xcb_shm_id);
  const bool randr = present(c, &xcb_randr_id);
  const bool damage = present(c, &xcb_damage_id);
  const bool xfixes = present(c, &xcb_xfixes_id);
  const bool res = present(c, &xcb_res_id);
  const bool composite = present(c, &xcb_composite_id);
  const bool xinput = present(c, &xcb_input_id);

  // Damage and XFixes must be told the client's version before any other request.
  xcb_shm_query_version_cookie_t shmCookie{};
  xcb_randr_query_version_cookie_t randrCookie{};
  xcb_damage_query_version_cookie_t damageCookie{};
  xcb_xfixes_query_version_cookie_t xfixesCookie{};
  xcb_res_query_version_cookie_t resCookie{};
  xcb_composite_query_version_cookie_t compositeCookie{};
  xcb_input_xi_query_version_cookie_t xinputCookie{};
  if (shm) shmCookie = xcb_shm_query_version(c);
  if (randr) randrCookie = xcb_randr_query_version(c, 1, 5);
  if (xfixes) xfixesCookie = xcb_xfixes_query_version(c, 5, 0);
  if (damage) damageCookie = xcb_damage_query_version(c, 1, 1);
  if (res) resCookie = xcb_res_query_version(c, 1, 2);
  if (composite) compositeCookie = xcb_composite_query_version(c, 0, 4);
  if (xinput) xinputCookie = xcb_input_xi_query_version(c, 2, 0);

  if (shm) {
    if (auto r = readReply(c, xcb_shm_query_version_reply, shmCookie)) e.shm = true;
  }
  if (randr) {
    if (auto r = readReply(c, xcb_randr_query_version_reply, randrCookie)) {
      e.randr = true;
      e.randrMonitors = atLeast(r->major_version, r->minor_version, 1, 5);
      e.randrEventBase = eventBase(c, &xcb_randr_id);
    }
  }
  if (xfixes) {
    if (auto r = readReply(c, xcb_xfixes_query_version_reply, xfixesCookie)) {
      e.xfixes = atLeast(r->major_version, r->minor_version, 2, 0);
      e.xfixesEventBase = eventBase(c, &xcb_xfixes_id);
    }
  }
  if (damage) {
    if (auto r = readReply(c, xcb_damage_query_version_reply, damageCookie)) {
      e.damage = atLeast(r->major_version, r->minor_version, 1, 1);
      e.damageEventBase = eventBase(c, &xcb_damage_id);
    }
  }
  if (res) {
    if (auto r = readReply(c, xcb_res_query_version_reply, resCookie)) {
      e.res = atLeast(r->server_major, r->server_minor, 1, 2);
    }
  }
  if (composite) {
    if (auto r = readReply(c, xcb_composite_query_version_reply, compositeCookie)) {
      e.composite = atLeast(r->major_version, r->minor_version, 0, 2);
    }
  }
  if (xinput) {
    if (auto r = readReply(c, xcb_input_xi_query_version_reply, xinputCookie)) {
      e.xinput2 = r->major_version >= 2;
      const xcb_query_extension_reply_t* data = xcb_get_extension_data(c, &xcb_input_id);
      e.xinputOpcode = data != nullptr ? data->major_opcode : 0;
    }
  }
  return e;
}

}  // namespace sharecap::platform::x11
