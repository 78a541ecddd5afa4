/*
 * Connects to the X server, finds the default screen and words the errors about both. The display
 * name goes through shownName before it enters a message, and the Connection keeps that cleaned
 * form, so lostError can use it as it is.
 */
#include "platform/x11/connection.h"

#include <algorithm>
#include <cstdlib>

namespace sharecap::platform::x11 {

Error makeError(ErrorCode code, std::string description) {
  return Error{kErrorDomain, static_cast<std::int64_t>(code), std::move(description)};
}

namespace {

// The most of a display name that messages show, in bytes.
constexpr std::size_t kMaxShownName = 64;

// The length of the valid UTF-8 sequence (no control character) at the start of `text`, or 0.
std::size_t validSequence(std::string_view text) {
  // `text` must not be empty, which shownName's loop ensures. Without the cast, a signed char
  // would make bytes from 0x80 up negative and fail the range tests.
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char lead = byte(0);
  if (lead >= 0x20 && lead < 0x7F) return 1;
  std::size_t length = 0;
  std::uint32_t code = 0;
  // 0xC0 and 0xC1 could only start overlong forms, so the overlong test below needs no case for
  // length 2.
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
    code = lead & 0x1F;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    code = lead & 0x0F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    code = lead & 0x07;
  } else {
    return 0;
  }
  if (text.size() < length) return 0;
  for (std::size_t i = 1; i < length; ++i) {
    if ((byte(i) & 0xC0) != 0x80) return 0;
    // Each following byte adds six bits: C3 A9 gives 0x03, then 0xE9.
    code = (code << 6) | (byte(i) & 0x3F);
  }
  const bool overlong = (length == 3 && code < 0x800) || (length == 4 && code < 0x10000);
  const bool surrogate = code >= 0xD800 && code <= 0xDFFF;
  // The last range is the C1 controls: C2 85 decodes to 0x85 and is refused.
  if (overlong || surrogate || code > 0x10FFFF || (code >= 0x80 && code < 0xA0)) return 0;
  return length;
}

}  // namespace

std::string shownName(std::string_view name) {
  std::string shown;
  while (!name.empty()) {
    // Tested only while input remains, so a name of exactly 64 bytes gets no ellipsis.
    if (shown.size() >= kMaxShownName) return shown + "\u2026";
    const std::size_t length = validSequence(name);
    shown += length > 0 ? name.substr(0, length) : "\uFFFD";
    // An invalid byte has length 0; skipping at least one keeps the loop moving.
    name.remove_prefix(std::max<std::size_t>(length, 1));
  }
  return shown;
}

std::variant<Connection, Error> Connection::open() {
  const char* name = std::getenv("DISPLAY");
  if (name == nullptr || *name == '\0') {
    return makeError(ErrorCode::noDisplay, "No X display: DISPLAY is not set");
  }
  int screenNumber = 0;
  std::unique_ptr<xcb_connection_t, Disconnect> connection(xcb_connect(name, &screenNumber));
  // xcb_connect never returns null; a failed connection is an object in the error state.
  if (xcb_connection_has_error(connection.get()) != 0) {
    return makeError(ErrorCode::noDisplay, "Cannot open X display \"" + shownName(name) + "\"");
  }
  xcb_screen_iterator_t it = xcb_setup_roots_iterator(xcb_get_setup(connection.get()));
  // Stops early when the screens run out, leaving rem at 0 for the test below.
  for (int i = 0; it.rem > 0 && i < screenNumber; ++i) xcb_screen_next(&it);
  if (it.rem == 0) {
    return makeError(ErrorCode::noDisplay, "X display \"" + shownName(name) + "\" has no screen " +
                                               std::to_string(screenNumber));
  }
  // The screen pointer refers to setup data that the connection owns, so it stays valid through
  // moves, until the disconnect.
  return Connection(std::move(connection), it.data, shownName(name));
}

Error Connection::lostError() const {
  return makeError(ErrorCode::connectionLost,
                   "Lost the connection to X display \"" + displayName_ + "\"");
}

}  // namespace sharecap::platform::x11
