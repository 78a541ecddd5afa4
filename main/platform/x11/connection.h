#pragma once

// X11 backend only: this header pulls in XCB, so no header above the backend may include it.

#include <xcb/xcb.h>

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>
#include <variant>

#include "platform/error.h"

namespace sharecap::platform::x11 {

// The error domain of every error this backend reports.
inline constexpr const char* kErrorDomain = "sharecap.x11";

// Codes within kErrorDomain.
enum class ErrorCode : std::int64_t {
  noDisplay = 1,       // DISPLAY unset, or the server cannot be reached
  connectionLost = 2,  // the server went away during a capture
  displayGone = 3,     // the captured monitor was removed
  notSupported = 4,    // a kind of capture this backend does not offer (yet)
  grabFailed = 5,      // the server refused to hand out the pictures
  windowGone = 6,      // the captured window was destroyed
};

Error makeError(ErrorCode code, std::string description);

// A display name as messages show it: valid UTF-8 without control characters (anything else
// becomes U+FFFD), cut after 64 bytes with an ellipsis. DISPLAY is outside input.
std::string shownName(std::string_view name);

// XCB replies and events are malloc'd; this owns one.
struct FreeDeleter {
  void operator()(void* p) const { std::free(p); }
};
template <typename T>
using Reply = std::unique_ptr<T, FreeDeleter>;

// Reads the reply of `cookie` with XCB's reply function `read`. A request that the server refused
// (a window destroyed in the meantime, for one) gives null; the error is freed here because the
// caller's answer to it is always the same: that piece of information is not there.
template <typename ReadReply, typename Cookie>
auto readReply(xcb_connection_t* connection, ReadReply read, Cookie cookie) {
  xcb_generic_error_t* error = nullptr;
  auto* reply = read(connection, cookie, &error);
  std::free(error);
  return Reply<std::remove_pointer_t<decltype(reply)>>(reply);
}

// One connection to the X server named by DISPLAY, with its default screen. Move-only; the
// connection is closed when the owner goes.
class Connection {
 public:
  // Connects as every X client does (DISPLAY, its authority file). The error names the display.
  static std::variant<Connection, Error> open();

  Connection(Connection&&) noexcept = default;
  Connection& operator=(Connection&&) noexcept = default;

  xcb_connection_t* get() const { return connection_.get(); }
  xcb_screen_t* screen() const { return screen_; }
  xcb_window_t root() const { return screen_->root; }
  // As shownName makes it.
  const std::string& displayName() const { return displayName_; }

  // True once the connection has broken; every later request fails.
  bool broken() const { return xcb_connection_has_error(connection_.get()) != 0; }
  // The error that a broken connection ends a capture with.
  Error lostError() const;

 private:
  struct Disconnect {
    void operator()(xcb_connection_t* c) const { xcb_disconnect(c); }
  };
  Connection(std::unique_ptr<xcb_connection_t, Disconnect> connection, xcb_screen_t* screen,
             std::string displayName)
      : connection_(std::move(connection)), screen_(screen), displayName_(std::move(displayName)) {}

  std::unique_ptr<xcb_connection_t, Disconnect> connection_;
  xcb_screen_t* screen_ = nullptr;
  std::string displayName_;
};

}  // namespace sharecap::platform::x11
