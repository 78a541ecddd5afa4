/*
 * Finds out which extensions the X server has and at which version. Presence queries go out first,
 * then a version question for each extension found, and the version replies are read only after
 * the last question is sent, so their waits overlap. An extension that is absent, or whose version
 * reply fails, keeps the defaults in Extensions, false and 0.
 */
#include "platform/x11/extensions.h"

#include <xcb/composite.h>
#include <xcb/damage.h>
#include <xcb/randr.h>
#include <xcb/res.h>
#include <xcb/shm.h>
#include <xcb/xfixes.h>
#include <xcb/xinput.h>

#include <initializer_list>
#include <optional>

namespace sharecap::platform::x11 {

namespace {

// Waits for the server's answer if it has not come yet. The data belongs to XCB's cache for the
// connection, so it must not be freed.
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

// The version questions, one for each extension the server has; Damage and XFixes must be told
// the client's version before any other request.
struct VersionQuestions {
  // An empty cookie means that no question was sent, so there is no reply to wait for.
  std::optional<xcb_shm_query_version_cookie_t> shm;
  std::optional<xcb_randr_query_version_cookie_t> randr;
  std::optional<xcb_xfixes_query_version_cookie_t> xfixes;
  std::optional<xcb_damage_query_version_cookie_t> damage;
  std::optional<xcb_res_query_version_cookie_t> res;
  std::optional<xcb_composite_query_version_cookie_t> composite;
  std::optional<xcb_input_xi_query_version_cookie_t> xinput;
};

VersionQuestions askVersions(xcb_connection_t* c) {
  // The extension queries go out together; each answer is read once all are on their way.
  for (xcb_extension_t* id : {&xcb_shm_id, &xcb_randr_id, &xcb_damage_id, &xcb_xfixes_id,
                              &xcb_res_id, &xcb_composite_id, &xcb_input_id}) {
    xcb_prefetch_extension_data(c, id);
  }
  VersionQuestions q;
  // The presence check has to come first: XCB shuts the connection down when a request of an
  // absent extension is sent.
  if (present(c, &xcb_shm_id)) q.shm = xcb_shm_query_version(c);
  if (present(c, &xcb_randr_id)) q.randr = xcb_randr_query_version(c, 1, 5);
  // The number sent is the highest version this client speaks, not the least it accepts; the
  // server may answer with a lower one, which is judged when the reply is read.
  if (present(c, &xcb_xfixes_id)) q.xfixes = xcb_xfixes_query_version(c, 5, 0);
  if (present(c, &xcb_damage_id)) q.damage = xcb_damage_query_version(c, 1, 1);
  if (present(c, &xcb_res_id)) q.res = xcb_res_query_version(c, 1, 2);
  if (present(c, &xcb_composite_id)) q.composite = xcb_composite_query_version(c, 0, 4);
  if (present(c, &xcb_input_id)) q.xinput = xcb_input_xi_query_version(c, 2, 0);
  return q;
}

// The answers of the extensions whose events the streams follow.
void readEventingVersions(xcb_connection_t* c, const VersionQuestions& q, Extensions& e) {
  if (q.randr) {
    if (auto r = readReply(c, xcb_randr_query_version_reply, *q.randr)) {
      // Any reply is enough for change notifications; only the monitor requests depend on 1.5.
      e.randr = true;
      e.randrMonitors = atLeast(r->major_version, r->minor_version, 1, 5);
      e.randrEventBase = eventBase(c, &xcb_randr_id);
    }
  }
  if (q.xfixes) {
    if (auto r = readReply(c, xcb_xfixes_query_version_reply, *q.xfixes)) {
      e.xfixes = atLeast(r->major_version, r->minor_version, 2, 0);
      e.xfixesEventBase = eventBase(c, &xcb_xfixes_id);
    }
  }
  if (q.damage) {
    if (auto r = readReply(c, xcb_damage_query_version_reply, *q.damage)) {
      e.damage = atLeast(r->major_version, r->minor_version, 1, 1);
      e.damageEventBase = eventBase(c, &xcb_damage_id);
    }
  }
  if (q.xinput) {
    if (auto r = readReply(c, xcb_input_xi_query_version_reply, *q.xinput)) {
      e.xinput2 = r->major_version >= 2;
      const xcb_query_extension_reply_t* data = xcb_get_extension_data(c, &xcb_input_id);
      e.xinputOpcode = data != nullptr ? data->major_opcode : 0;
    }
  }
}

}  // namespace

Extensions probeExtensions(xcb_connection_t* c) {
  const VersionQuestions q = askVersions(c);
  Extensions e;
  // No version is compared here, since any successful reply counts.
  if (q.shm) e.shm = readReply(c, xcb_shm_query_version_reply, *q.shm) != nullptr;
  readEventingVersions(c, q, e);
  if (q.res) {
    if (auto r = readReply(c, xcb_res_query_version_reply, *q.res)) {
      e.res = atLeast(r->server_major, r->server_minor, 1, 2);
    }
  }
  if (q.composite) {
    if (auto r = readReply(c, xcb_composite_query_version_reply, *q.composite)) {
      e.composite = atLeast(r->major_version, r->minor_version, 0, 2);
    }
  }
  return e;
}

}  // namespace sharecap::platform::x11
