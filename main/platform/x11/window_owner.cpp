/*
 * Finds a window's process in two halves, sending and reading, so a caller can send the questions
 * for many windows before it waits for the first reply.
 */
#include "platform/x11/window_owner.h"

#include <cstdint>

namespace sharecap::platform::x11 {

OwnerQuestions askOwner(xcb_connection_t* c, xcb_window_t window, xcb_atom_t netWmPid, bool res) {
  OwnerQuestions questions;
  questions.netWmPid = xcb_get_property(c, 0, window, netWmPid, XCB_ATOM_CARDINAL, 0, 1);
  if (res) {
    const xcb_res_client_id_spec_t wanted{window, XCB_RES_CLIENT_ID_MASK_LOCAL_CLIENT_PID};
    questions.client = xcb_res_query_client_ids(c, 1, &wanted);
  }
  return questions;
}

std::optional<pid_t> readOwner(xcb_connection_t* c, const OwnerQuestions& questions) {
  // Collected even when X-Resource settles the matter, since XCB keeps an unclaimed reply queued
  // on the connection.
  auto claim = readReply(c, xcb_get_property_reply, questions.netWmPid);
  std::optional<pid_t> pid;
  if (questions.client) {
    if (auto ids = readReply(c, xcb_res_query_client_ids_reply, *questions.client)) {
      for (auto it = xcb_res_query_client_ids_ids_iterator(ids.get()); it.rem > 0;
           xcb_res_client_id_value_next(&it)) {
        if ((it.data->spec.mask & XCB_RES_CLIENT_ID_MASK_LOCAL_CLIENT_PID) != 0 &&
            xcb_res_client_id_value_value_length(it.data) >= 1) {
          pid = static_cast<pid_t>(*xcb_res_client_id_value_value(it.data));
        }
      }
    }
  }
  // The length is in bytes, so 4 means one whole CARD32; an unset property has format 0 and stops
  // here.
  if (!pid && claim && claim->format == 32 && xcb_get_property_value_length(claim.get()) >= 4) {
    const auto value = *static_cast<const std::uint32_t*>(xcb_get_property_value(claim.get()));
    // Zero and values that would turn negative as pid_t are refused: 0xFFFFFFFF would become -1.
    if (value > 0 && value <= 0x7FFFFFFF) pid = static_cast<pid_t>(value);
  }
  return pid;
}

}  // namespace sharecap::platform::x11
