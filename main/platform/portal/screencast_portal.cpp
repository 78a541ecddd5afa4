/*
 * Takes one screen cast through the desktop portal over D-Bus, from finding the session bus to
 * handing out a PipeWire descriptor. A session goes through CreateSession, SelectSources and Start
 * in that order, and each of these sends a call and then runs the GLib main context until the
 * portal's Response signal arrives or the wait is cancelled. The session handle from the first
 * step is what the later steps and the close address. A deadline shared between start and the wait
 * decides whether a cancelled exchange may still finish. Closing is done once, explicitly or by
 * the destructor, and covers a request that is still unanswered.
 */
#include "platform/portal/screencast_portal.h"

#include <gio/gunixfdlist.h>
#include <unistd.h>

#include <algorithm>
#include <utility>

#include "platform/portal/portal_error.h"

namespace sharecap::platform::portal {

namespace {

constexpr const char* kPortalName = "org.freedesktop.portal.Desktop";
constexpr const char* kPortalPath = "/org/freedesktop/portal/desktop";
constexpr const char* kScreenCast = "org.freedesktop.portal.ScreenCast";
constexpr const char* kRequest = "org.freedesktop.portal.Request";
constexpr const char* kSession = "org.freedesktop.portal.Session";
// Bounds only the reply to a method call. The user's answer arrives later as a signal and has no
// time limit here, so a dialog may stay open far longer than this.
constexpr int kCallTimeoutMs = 5000;
constexpr int kCloseTimeoutMs = 1000;
// How long the exchange from CreateSession to Start may go on once the wait is cancelled: inside
// the graceful stop's bound, with the session's close after it.
constexpr std::chrono::milliseconds kCommittedExchange{1000};

// Source type and cursor mode bits of the ScreenCast interface.
constexpr std::uint32_t kSourceMonitor = static_cast<std::uint32_t>(CastSource::monitor);
constexpr std::uint32_t kSourceWindow = static_cast<std::uint32_t>(CastSource::window);
// A bit in the AvailableCursorModes mask and also the value sent as cursor_mode: a mask of 3
// contains it, a mask of 1 does not.
constexpr std::uint32_t kCursorEmbedded = 2;
constexpr std::uint32_t kPersistUntilRevoked = 2;

// Response codes of a portal request.
constexpr std::uint32_t kResponseSuccess = 0;
constexpr std::uint32_t kResponseCancelled = 1;

// There are two kinds of nullopt: a failed call fills `error`, while a property of another type
// leaves it empty. Callers therefore test `error` before they add its message.
std::optional<std::uint32_t> readUintProperty(GDBusConnection* connection, const char* name,
                                              ErrorSlot& error) {
  Variant reply(g_dbus_connection_call_sync(
      connection, kPortalName, kPortalPath, "org.freedesktop.DBus.Properties", "Get",
      g_variant_new("(ss)", kScreenCast, name), G_VARIANT_TYPE("(v)"), G_DBUS_CALL_FLAGS_NONE,
      kCallTimeoutMs, nullptr, error.out()));
  if (!reply) return std::nullopt;
  // Properties.Get wraps its value in a variant, so the number has to be unboxed first. The "v"
  // format gives a new reference, which `value` releases.
  GVariant* boxed = nullptr;
  g_variant_get(reply.get(), "(v)", &boxed);
  Variant value(boxed);
  if (!g_variant_is_of_type(value.get(), G_VARIANT_TYPE_UINT32)) return std::nullopt;
  return g_variant_get_uint32(value.get());
}

// Only an error that came from the other side of the bus has a remote name. For a local one, such
// as a timeout, the name is null and the answer is false.
bool isAccessDenied(const GError* error) {
  Text remote(g_dbus_error_get_remote_error(error));
  return remote && (std::string(remote.get()) == "org.freedesktop.portal.Error.NotAllowed" ||
                    std::string(remote.get()) == "org.freedesktop.DBus.Error.AccessDenied");
}

// Turns a refusal by the portal into the same error as a dialog the user declined, so callers
// handle one kind of missing permission.
Error callError(const char* method, const ErrorSlot& error) {
  if (isAccessDenied(error.get())) return permissionRefused();
  return portalError(
      PortalErrorCode::portalFailed,
      std::string("the desktop portal's ScreenCast ") + method + " failed: " + error.message());
}

}  // namespace

// Opens a connection of its own rather than the one GLib shares within the process, so its unique
// name and its lifetime belong to the caller. The message bus flag makes GLib register with the
// bus, which is what gives the connection the unique name that request paths are built from.
std::variant<Connection, Error> connectSessionBus() {
  ErrorSlot error;
  Text address(g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, error.out()));
  if (!address) {
    return portalError(PortalErrorCode::noPortal, "no session bus: " + error.message());
  }
  Connection connection(g_dbus_connection_new_for_address_sync(
      address.get(),
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, error.out()));
  if (!connection) {
    return portalError(PortalErrorCode::noPortal,
                       "cannot connect to the session bus: " + error.message());
  }
  // Losing the bus must show up as failed calls, not end the whole process.
  g_dbus_connection_set_exit_on_close(connection.get(), FALSE);
  return connection;
}

// Nullopt means that the portal is usable. A portal that casts only windows counts as none, since
// displays are what must be captured.
std::optional<Error> checkScreenCastPortal(GDBusConnection* connection) {
  ErrorSlot error;
  const auto types = readUintProperty(connection, "AvailableSourceTypes", error);
  if (!types) {
    return portalError(PortalErrorCode::noPortal,
                       "the desktop portal offers no screen casting" +
                           (error ? ": " + error.message() : std::string()));
  }
  if ((*types & kSourceMonitor) == 0) {
    return portalError(PortalErrorCode::noPortal, "the desktop portal cannot cast monitors");
  }
  return std::nullopt;
}

// A property that cannot be read counts as no window support, so the caller gets a plain false
// instead of an error.
bool castsWindows(GDBusConnection* connection) {
  ErrorSlot ignored;
  return (readUintProperty(connection, "AvailableSourceTypes", ignored).value_or(0) &
          kSourceWindow) != 0;
}

ScreenCastSession::ScreenCastSession(Connection connection, GMainContext* context,
                                     std::function<bool()> cancelled)
    : connection_(std::move(connection)), context_(context), cancelled_(std::move(cancelled)) {
  // The portal puts the caller's unique name into request paths without the colon and with
  // underscores for dots: ":1.42" becomes "1_42".
  std::string name = g_dbus_connection_get_unique_name(connection_.get());
  if (!name.empty() && name.front() == ':') name.erase(0, 1);
  std::replace(name.begin(), name.end(), '.', '_');
  sender_ = name;
}

ScreenCastSession::~ScreenCastSession() {
  // Closing comes first because it also drops the closed handler. The subscription holds a bare
  // pointer to this object, so it must be gone before the object is.
  close();
  if (closedSubscription_ != 0) {
    g_dbus_connection_signal_unsubscribe(connection_.get(), closedSubscription_);
  }
}

std::string ScreenCastSession::newToken() {
  // Unique within this connection, which is all that the portal asks of a token.
  return "sharecap" + std::to_string(getpid()) + "_" + std::to_string(++tokenCounter_);
}

// Sends one portal method and waits for its outcome. The method's reply only acknowledges the
// request; the result comes in a Response signal on the request's object. GLib delivers signals to
// the context that was the thread's default at subscription, so that must be `context_`, the one
// awaitAnswer runs. `token` must be the handle_token inside `parameters`, or the path listened on
// is not the one the portal uses.
CastAnswer<Variant> ScreenCastSession::request(const char* method, GVariant* parameters,
                                               const std::string& token) {
  struct Wait {
    bool answered = false;
    std::uint32_t code = 2;
    Variant results;
  } wait;
  // Predicted rather than read from the reply. With sender "1_42" and token "sharecap77_1" it ends
  // in "/request/1_42/sharecap77_1".
  const std::string path = std::string(kPortalPath) + "/request/" + sender_ + "/" + token;
  // Subscribed before the call, so that an answer that comes at once is not missed.
  const guint subscription = g_dbus_connection_signal_subscribe(
      connection_.get(), nullptr, kRequest, "Response", path.c_str(), nullptr,
      G_DBUS_SIGNAL_FLAGS_NONE,
      [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*,
         GVariant* parameters, gpointer data) {
        auto* wait = static_cast<Wait*>(data);
        // A signal of another shape is ignored and the wait goes on, because g_variant_get would
        // abort on a format that does not match.
        if (!g_variant_is_of_type(parameters, G_VARIANT_TYPE("(ua{sv})"))) return;
        GVariant* results = nullptr;
        g_variant_get(parameters, "(u@a{sv})", &wait->code, &results);
        wait->results.reset(results);
        wait->answered = true;
      },
      &wait, nullptr);
  ErrorSlot error;
  Variant reply(g_dbus_connection_call_sync(
      connection_.get(), kPortalName, kPortalPath, kScreenCast, method, parameters,
      G_VARIANT_TYPE("(o)"), G_DBUS_CALL_FLAGS_NONE, kCallTimeoutMs, nullptr, error.out()));
  if (!reply) {
    g_dbus_connection_signal_unsubscribe(connection_.get(), subscription);
    return callError(method, error);
  }
  // Remembered while the answer is outstanding. A cancelled wait returns with it still set, and
  // close() uses it to withdraw a request that has no session yet.
  pendingRequest_ = path;
  awaitAnswer(wait.answered);
  // The callback writes into `wait` on this stack frame, so it must be disconnected before any
  // return.
  g_dbus_connection_signal_unsubscribe(connection_.get(), subscription);
  if (!wait.answered) return CastCancelled{};
  pendingRequest_.clear();
  if (wait.code == kResponseSuccess) return std::move(wait.results);
  if (wait.code == kResponseCancelled) return permissionRefused();
  return portalError(PortalErrorCode::portalFailed,
                     std::string("the desktop portal ended the ScreenCast ") + method +
                         " request (response " + std::to_string(wait.code) + ")");
}

// Returns once `answered` is true, or unanswered after a cancellation. Without a committed
// deadline a cancellation ends the wait at once; with one, the wait goes on until the answer or
// the deadline.
void ScreenCastSession::awaitAnswer(const bool& answered) {
  bool graceOver = false;
  GSource* timer = nullptr;
  while (!answered) {
    if (cancelled_()) {
      const auto now = std::chrono::steady_clock::now();
      if (!committedUntil_ || graceOver || now >= *committedUntil_) break;
      // Made once, on the first pass that sees the cancellation. Without it the blocking iteration
      // below could sleep past the deadline when no other event arrives.
      if (timer == nullptr) {
        // Rounded up, so that 0.4 ms left gives a timer of 1 ms and not one of 0 that fires before
        // the deadline.
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(*committedUntil_ - now);
        timer = g_timeout_source_new(static_cast<guint>(left.count()));
        g_source_set_callback(
            timer,
            [](gpointer data) -> gboolean {
              *static_cast<bool*>(data) = true;
              return G_SOURCE_REMOVE;
            },
            &graceOver, nullptr);
        g_source_attach(timer, context_);
      }
    }
    // Blocks until some source is ready. `cancelled_` is looked at only between iterations, so
    // whoever cancels must also wake this context.
    g_main_context_iteration(context_, TRUE);
  }
  if (timer != nullptr) {
    // Destroying detaches the timer from the context. Dropping the reference alone would leave it
    // attached, with a pointer to `graceOver` on a finished stack frame.
    g_source_destroy(timer);
    g_source_unref(timer);
  }
}

// Runs the whole exchange and gives the streams, an error or a cancellation. The helpers return
// nullopt for "go on", so any value they hold is the final answer.
CastAnswer<CastStarted> ScreenCastSession::start(CastSource source,
                                                 const std::optional<std::string>& restoreToken) {
  ErrorSlot error;
  version_ = readUintProperty(connection_.get(), "version", error).value_or(0);
  if (version_ == 0) {
    return portalError(PortalErrorCode::noPortal,
                       "the desktop portal offers no screen casting" +
                           (error ? ": " + error.message() : std::string()));
  }
  // GNOME's portal backend does not survive a request withdrawn while it works on it, and the
  // portal takes a restore token's permission out of its store at SelectSources and keeps it anew
  // only in Start's answer (some 35 ms later). So the exchange is let finish, for a while, even
  // when the wait is cancelled: CreateSession and SelectSources always, Start when it restores a
  // kept permission (without one it shows the dialog, and the wait ends at once).
  committedUntil_ = std::chrono::steady_clock::now() + kCommittedExchange;
  if (auto failure = createSession()) return *failure;
  watchClosed();
  if (auto failure = selectSources(source, restoreToken)) return *failure;
  // A token is sent only from version 4 on. With a token on version 3, Start would still open the
  // dialog, so the deadline is dropped just as it is without a token.
  if (!restoreToken || version_ < 4) {
    committedUntil_.reset();
    if (cancelled_()) return CastCancelled{};  // no dialog is opened for a stopping capture
  }
  return startCast();
}

std::optional<CastAnswer<CastStarted>> ScreenCastSession::createSession() {
  // Two tokens are needed, one naming the request object and one the session object. The counter
  // keeps them different.
  const std::string token = newToken();
  GVariantBuilder options;
  g_variant_builder_init(&options, G_VARIANT_TYPE_VARDICT);
  g_variant_builder_add(&options, "{sv}", "handle_token", g_variant_new_string(token.c_str()));
  g_variant_builder_add(&options, "{sv}", "session_handle_token",
                        g_variant_new_string(newToken().c_str()));
  auto answer = request("CreateSession", g_variant_new("(a{sv})", &options), token);
  if (auto* failure = std::get_if<Error>(&answer)) return *failure;
  if (std::holds_alternative<CastCancelled>(answer)) return CastCancelled{};
  const gchar* handle = nullptr;
  if (!g_variant_lookup(std::get<Variant>(answer).get(), "session_handle", "&s", &handle) ||
      handle == nullptr) {
    return portalError(PortalErrorCode::portalFailed,
                       "the desktop portal made a session without a handle");
  }
  // "&s" borrows the text from the answer, so it is copied before the answer goes away.
  sessionHandle_ = handle;
  return std::nullopt;
}

// Needs the session handle, as it listens on that object's path alone. Called right after creation
// so that a close during the later steps is noticed too.
void ScreenCastSession::watchClosed() {
  closedSubscription_ = g_dbus_connection_signal_subscribe(
      connection_.get(), nullptr, kSession, "Closed", sessionHandle_.c_str(), nullptr,
      G_DBUS_SIGNAL_FLAGS_NONE,
      [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant*,
         gpointer data) {
        auto* self = static_cast<ScreenCastSession*>(data);
        self->sessionHandle_.clear();  // the portal has closed it; nothing left to close
        // The handler is taken out before it is called, so it runs at most once.
        if (auto closed = std::exchange(self->closed_, nullptr)) closed();
      },
      this, nullptr);
}

std::optional<CastAnswer<CastStarted>> ScreenCastSession::selectSources(
    CastSource source, const std::optional<std::string>& restoreToken) {
  ErrorSlot ignored;
  // If the modes cannot be read they count as 0, and cursor_mode is left out, which leaves the
  // choice to the portal.
  const auto cursorModes =
      readUintProperty(connection_.get(), "AvailableCursorModes", ignored).value_or(0);
  const std::string token = newToken();
  GVariantBuilder options;
  g_variant_builder_init(&options, G_VARIANT_TYPE_VARDICT);
  g_variant_builder_add(&options, "{sv}", "handle_token", g_variant_new_string(token.c_str()));
  g_variant_builder_add(&options, "{sv}", "types",
                        g_variant_new_uint32(static_cast<std::uint32_t>(source)));
  // One capture shows one source, so the dialog must not let the user pick several.
  g_variant_builder_add(&options, "{sv}", "multiple", g_variant_new_boolean(FALSE));
  if ((cursorModes & kCursorEmbedded) != 0) {
    g_variant_builder_add(&options, "{sv}", "cursor_mode", g_variant_new_uint32(kCursorEmbedded));
  }
  // Persisting a session came with version 4 of the interface.
  if (version_ >= 4) {
    g_variant_builder_add(&options, "{sv}", "persist_mode",
                          g_variant_new_uint32(kPersistUntilRevoked));
    if (restoreToken) {
      g_variant_builder_add(&options, "{sv}", "restore_token",
                            g_variant_new_string(restoreToken->c_str()));
    }
  }
  auto answer =
      request("SelectSources", g_variant_new("(oa{sv})", sessionHandle_.c_str(), &options), token);
  if (auto* failure = std::get_if<Error>(&answer)) return *failure;
  if (std::holds_alternative<CastCancelled>(answer)) return CastCancelled{};
  return std::nullopt;
}

CastAnswer<CastStarted> ScreenCastSession::startCast() {
  const std::string token = newToken();
  GVariantBuilder options;
  g_variant_builder_init(&options, G_VARIANT_TYPE_VARDICT);
  g_variant_builder_add(&options, "{sv}", "handle_token", g_variant_new_string(token.c_str()));
  auto answer =
      request("Start", g_variant_new("(osa{sv})", sessionHandle_.c_str(), "", &options), token);
  // The answer is in or the wait is over, so a later cancellation has nothing left to protect.
  committedUntil_.reset();
  if (auto* failure = std::get_if<Error>(&answer)) return *failure;
  if (std::holds_alternative<CastCancelled>(answer)) return CastCancelled{};
  return castStarted(std::get<Variant>(answer).get());
}

// Reads the answer to Start. The restore token is optional, but at least one stream is required.
CastAnswer<CastStarted> ScreenCastSession::castStarted(GVariant* results) {
  CastStarted started;
  if (const gchar* kept = nullptr; g_variant_lookup(results, "restore_token", "&s", &kept)) {
    if (kept != nullptr && kept[0] != '\0') started.restoreToken = kept;
  }
  Variant streams(g_variant_lookup_value(results, "streams", G_VARIANT_TYPE("a(ua{sv})")));
  if (streams) {
    GVariantIter iter;
    g_variant_iter_init(&iter, streams.get());
    std::uint32_t node = 0;
    GVariant* properties = nullptr;
    while (g_variant_iter_next(&iter, "(u@a{sv})", &node, &properties)) {
      // "@a{sv}" gives a new reference on each round, and this owner releases it. Properties the
      // portal leaves out keep the defaults of CastStream.
      Variant owned(properties);
      CastStream stream;
      stream.nodeId = node;
      std::int32_t a = 0, b = 0;
      if (g_variant_lookup(properties, "position", "(ii)", &a, &b)) {
        stream.x = a;
        stream.y = b;
      }
      if (g_variant_lookup(properties, "size", "(ii)", &a, &b)) {
        stream.width = a;
        stream.height = b;
      }
      if (std::uint32_t type = 0; g_variant_lookup(properties, "source_type", "u", &type)) {
        stream.sourceType = type;
      }
      started.streams.push_back(stream);
    }
  }
  if (started.streams.empty()) {
    return portalError(PortalErrorCode::portalFailed,
                       "the desktop portal started a screen cast without a stream");
  }
  return started;
}

// Needs a started session. On success the caller owns the descriptor and has to close it.
std::variant<int, Error> ScreenCastSession::openPipeWireRemote() {
  GVariantBuilder options;
  g_variant_builder_init(&options, G_VARIANT_TYPE_VARDICT);
  GUnixFDList* raw = nullptr;
  ErrorSlot error;
  Variant reply(g_dbus_connection_call_with_unix_fd_list_sync(
      connection_.get(), kPortalName, kPortalPath, kScreenCast, "OpenPipeWireRemote",
      g_variant_new("(oa{sv})", sessionHandle_.c_str(), &options), G_VARIANT_TYPE("(h)"),
      G_DBUS_CALL_FLAGS_NONE, kCallTimeoutMs, nullptr, &raw, nullptr, error.out()));
  // Owned before the reply is checked, so the failure path releases it as well.
  std::unique_ptr<GUnixFDList, ObjectUnref> list(raw);
  if (!reply) return callError("OpenPipeWireRemote", error);
  // The reply carries an index into the descriptor list, not a descriptor: 0 means the first
  // entry. It is checked against the list's length before use.
  gint32 index = -1;
  g_variant_get(reply.get(), "(h)", &index);
  if (!list || index < 0 || index >= g_unix_fd_list_get_length(list.get())) {
    return portalError(PortalErrorCode::portalFailed,
                       "the desktop portal sent no PipeWire descriptor");
  }
  // g_unix_fd_list_get hands out a duplicate, made with close-on-exec; start-up keeps 0 to 2 open,
  // so it is above them.
  const int fd = g_unix_fd_list_get(list.get(), index, error.out());
  if (fd < 0) return callError("OpenPipeWireRemote", error);
  return fd;
}

void ScreenCastSession::onClosed(std::function<void()> closed) { closed_ = std::move(closed); }

void ScreenCastSession::close() {
  // Dropped first, so an end requested from this side is not reported as the portal closing the
  // session.
  closed_ = nullptr;
  // Closing the session ends its pending request and any dialog with it; a request made before
  // there was a session is withdrawn on its own.
  const std::string request = std::exchange(pendingRequest_, {});
  // Both paths are emptied before the call, so a second close, such as the destructor's after an
  // explicit one, finds nothing and returns.
  const std::string session = std::exchange(sessionHandle_, {});
  const std::string& path = !session.empty() ? session : request;
  if (path.empty()) return;
  // A failure is ignored, since nothing can be done about it while ending. The short timeout
  // bounds how long a portal that does not answer can hold up the caller.
  Variant ignored(g_dbus_connection_call_sync(
      connection_.get(), kPortalName, path.c_str(), !session.empty() ? kSession : kRequest, "Close",
      nullptr, nullptr, G_DBUS_CALL_FLAGS_NONE, kCloseTimeoutMs, nullptr, nullptr));
}

}  // namespace sharecap::platform::portal
