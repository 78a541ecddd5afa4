#include "platform/x11/connection.h"

#include <cstdlib>

namespace sharecap::platform::x11 {

Error makeError(ErrorCode code, std::string description) {
  return Error{kErrorDomain, static_cast<std::int64_t>(code), std::move(description)};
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
    return makeError(ErrorCode::noDisplay, std::string("Cannot open X display \"") + name + "\"");
  }
  xcb_screen_iterator_t it = xcb_setup_roots_iterator(xcb_get_setup(connection.get()));
  for (int i = 0; it.rem > 0 && i < screenNumber; ++i) xcb_screen_next(&it);
  if (it.rem == 0) {
    return makeError(ErrorCode::noDisplay, std::string("X display \"") + name +
                                               "\" has no screen " + std::to_string(screenNumber));
  }
  return Connection(std::move(connection), it.data, name);
}

Error Connection::lostError() const {
  return makeError(ErrorCode::connectionLost,
                   "Lost the connection to X display \"" + displayName_ + "\"");
}

}  // namespace sharecap::platform::x11
