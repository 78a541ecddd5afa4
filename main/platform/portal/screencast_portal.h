#pragma once

// Portal backend only: this header pulls in GLib.

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "platform/error.h"
#include "platform/portal/glib_handles.h"

namespace sharecap::platform::portal {

// Opens a connection of its own to the session bus. A private connection never ends the process
// when the bus goes away, as the shared one would.
std::variant<Connection, Error> connectSessionBus();

// Checks that the desktop portal is there and casts monitors: the "ERROR" of a content query when
// not.
std::optional<Error> checkScreenCastPortal(GDBusConnection* connection);

// Whether the desktop portal also casts single windows, picked by the user in its dialog.
bool castsWindows(GDBusConnection* connection);

// What a session casts: one monitor, or one window.
enum class CastSource : std::uint32_t { monitor = 1, window = 2 };

// One stream of a started session, as the portal describes it.
struct CastStream {
  std::uint32_t nodeId = 0;
  // What the stream shows (the portal's source type bits), when the portal tells.
  std::optional<std::uint32_t> sourceType;
  // The monitor's place and size in the compositor's logical space, when the portal tells them.
  std::optional<std::int32_t> x, y, width, height;
};

struct CastStarted {
  std::vector<CastStream> streams;
  std::optional<std::string> restoreToken;  // a credential: never logged
};

// The answer of a step that waits for the portal: done, refused (the error), or given up because
// `cancelled` said so.
struct CastCancelled {};
template <typename T>
using CastAnswer = std::variant<T, Error, CastCancelled>;

// One ScreenCast session of the desktop portal: the request and response exchange of
// CreateSession, SelectSources and Start, then the PipeWire remote. Every method runs on the one
// thread whose thread-default main context is `context` (the portal's signals are dispatched
// there), and waits by iterating that context. A wait returns CastCancelled as soon as
// `cancelled()` holds; whoever makes it true wakes the context with g_main_context_wakeup().
class ScreenCastSession {
 public:
  ScreenCastSession(Connection connection, GMainContext* context, std::function<bool()> cancelled);
  // Closes the session on the portal's side, if it is still open.
  ~ScreenCastSession();
  ScreenCastSession(const ScreenCastSession&) = delete;
  ScreenCastSession& operator=(const ScreenCastSession&) = delete;

  // CreateSession, SelectSources for one `source` (not several) with the cursor embedded and
  // persist mode "until revoked" (with `restoreToken` when there is one), then Start, which shows
  // the dialog unless the token is honoured. A cancelled dialog is a refused permission.
  // CreateSession, SelectSources and, with a restore token, Start are waited for a little longer
  // when `cancelled()` comes true meanwhile (a second at most from the start), so that the portal
  // is never left in the middle of a request and the permission that it keeps anew in Start's
  // answer is not lost; the answer is then returned as usual.
  CastAnswer<CastStarted> start(CastSource source, const std::optional<std::string>& restoreToken);

  // The PipeWire remote of the started session: a descriptor that the caller owns.
  std::variant<int, Error> openPipeWireRemote();

  // `closed` runs on this thread, once, when the portal closes the session (the user ended the
  // share, or the compositor went away).
  void onClosed(std::function<void()> closed);

  // Withdraws a pending request and closes the session; waits at most about a second for the
  // portal to take it. Safe to call more than once.
  void close();

 private:
  // The steps of start(); each gives the answer that ends the start, or nothing to go on.
  std::optional<CastAnswer<CastStarted>> createSession();
  void watchClosed();
  std::optional<CastAnswer<CastStarted>> selectSources(CastSource source,
                                                       const std::optional<std::string>& token);
  CastAnswer<CastStarted> startCast();
  static CastAnswer<CastStarted> castStarted(GVariant* results);

  // Calls `method` and waits for its Response; once `cancelled()` holds, only until
  // committedUntil_.
  CastAnswer<Variant> request(const char* method, GVariant* parameters, const std::string& token);
  void awaitAnswer(const bool& answered);
  std::string newToken();

  Connection connection_;
  GMainContext* context_;
  std::function<bool()> cancelled_;
  std::string sender_;  // our unique bus name as the portal's request paths spell it
  std::string sessionHandle_;
  std::uint32_t version_ = 0;
  std::uint32_t tokenCounter_ = 0;
  std::string pendingRequest_;
  // Until then the exchange goes on even when cancelled (see start()).
  std::optional<std::chrono::steady_clock::time_point> committedUntil_;
  guint closedSubscription_ = 0;
  std::function<void()> closed_;
};

}  // namespace sharecap::platform::portal
