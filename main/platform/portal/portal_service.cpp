#include "platform/portal/portal_service.h"

#include <glib-unix.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdlib>
#include <thread>
#include <utility>

#include "base/dispatch.h"
#include "base/output_size.h"
#include "platform/portal/glib_handles.h"
#include "platform/portal/pipewire_capture.h"
#include "platform/portal/portal_error.h"
#include "platform/portal/screencast_portal.h"
#include "platform/portal/wayland_outputs.h"
#include "platform/stream_routes.h"

namespace sharecap::platform::portal {

namespace {

// The output that a started cast shows: the one output that agrees with everything the portal
// tells of the stream (its place, and its size in the logical space or in pixels, each where it is
// told). Null when no output or more than one agrees (KDE tells the size alone, and two monitors
// may share it): the picked monitor is then not known.
const Output* castOutput(const CastStream& stream, const std::vector<Output>& outputs) {
  const Output* found = nullptr;
  for (const auto& output : outputs) {
    if (stream.x && stream.y && (output.logicalX != *stream.x || output.logicalY != *stream.y)) {
      continue;
    }
    if (stream.width && stream.height &&
        !(output.logicalWidth == *stream.width && output.logicalHeight == *stream.height) &&
        !(output.width == *stream.width && output.height == *stream.height)) {
      continue;
    }
    if (found != nullptr) return nullptr;
    found = &output;
  }
  return found;
}

std::int32_t framesPerSecond(const FrameInterval& interval) {
  if (interval.value <= 0 || interval.timescale <= 0) return 30;
  return static_cast<std::int32_t>(std::max<std::int64_t>(interval.timescale / interval.value, 1));
}

// A stream that the service cannot make; it fails at its start.
class RefusedStream final : public Stream {
 public:
  explicit RefusedStream(Error error) : error_(std::move(error)) {}
  std::optional<Error> addStreamOutput(StreamOutput&, StreamOutputType,
                                       base::SerialQueue&) override {
    return std::nullopt;
  }
  void startCapture(CompletionHandler handler) override {
    base::launchTask([handler = std::move(handler), error = error_] { handler(error); });
  }
  void stopCapture(CompletionHandler handler) override {
    base::launchTask([handler = std::move(handler)] { handler(std::nullopt); });
  }

 private:
  Error error_;
};

// One capture through the portal: of a monitor, or of the window that the user picks in the
// portal's dialog (no display requested). A thread of its own runs the portal session on a GLib
// main context of its own; PipeWire's thread hands each new picture over through the stream's
// routes, read in place from PipeWire's buffer or copied into one of queueDepth pooled surfaces.
// Library threads hold no strong reference to the stream, and finish() ends them before the routes
// close.
class PortalStream final : public Stream, public std::enable_shared_from_this<PortalStream> {
 public:
  PortalStream(std::optional<Display> requested, std::vector<Output> outputs,
               StreamConfiguration configuration, StreamDelegate& delegate,
               std::shared_ptr<const RestoreTokenStore> tokens)
      : requested_(requested),
        outputs_(std::move(outputs)),
        configuration_(configuration),
        tokens_(std::move(tokens)),
        context_(g_main_context_new()),
        routes_(*this, delegate) {}

  ~PortalStream() override { finish(); }

  std::optional<Error> addStreamOutput(StreamOutput& output, StreamOutputType type,
                                       base::SerialQueue& queue) override {
    // Sound does not come through the portal's screen cast; an audio output is accepted and
    // receives nothing.
    if (type == StreamOutputType::screen) routes_.add(output, type, queue);
    return std::nullopt;
  }

  void startCapture(CompletionHandler handler) override {
    std::lock_guard lock(threadMutex_);
    if (worker_.joinable() || ending_) return;
    worker_ = std::thread([this, handler = std::move(handler)] { run(handler); });
  }

  void stopCapture(CompletionHandler handler) override {
    base::launchTask([self = shared_from_this(), handler = std::move(handler)] {
      self->finish();
      handler(std::nullopt);
    });
  }

  // Ends the session (closing a pending dialog) and the pictures; once it returns, no output or
  // delegate call happens. Safe to call more than once and from several threads.
  void finish() {
    ending_ = true;
    g_main_context_wakeup(context_.get());
    {
      std::lock_guard lock(threadMutex_);
      if (worker_.joinable()) {
        if (worker_.get_id() == std::this_thread::get_id()) {
          worker_.detach();  // cannot happen: the worker holds no reference that could end it
        } else {
          worker_.join();
        }
      }
    }
    routes_.close();
  }

 private:
  // A started session and the portal's answer to its Start.
  struct Opened {
    std::unique_ptr<ScreenCastSession> session;
    CastStarted started;
  };

  // The worker thread: the portal session from CreateSession to Close.
  void run(const CompletionHandler& handler) {
    g_main_context_push_thread_default(context_.get());
    runSession(handler);
    g_main_context_pop_thread_default(context_.get());
  }

  void runSession(const CompletionHandler& handler) {
    std::unique_ptr<OutputWatch> watch;
    std::optional<std::uint32_t> shownId;
    auto answer = requested_ ? openMonitor(watch, shownId) : openWindow();
    if (std::holds_alternative<CastCancelled>(answer)) return;  // the session closes on its own
    if (const auto* error = std::get_if<Error>(&answer)) {
      if (!ending_) handler(*error);
      return;
    }
    ScreenCastSession& session = *std::get<Opened>(answer).session;
    const CastStream cast = std::get<Opened>(answer).started.streams.front();
    // Stopped while the Start was under way: its new token is kept, and the session closes.
    if (ending_) return;

    auto remote = session.openPipeWireRemote();
    if (auto* error = std::get_if<Error>(&remote)) {
      session.close();
      handler(*error);
      return;
    }
    PictureCallbacks callbacks;
    callbacks.picture = [this](const SourcePicture& picture,
                               const std::optional<std::vector<PixelRect>>& changed) {
      takePicture(picture, changed);
    };
    callbacks.failed = [this](const Error& error) { fail(error); };
    auto pictures = PipeWireCapture::start(std::get<int>(remote), cast.nodeId,
                                           framesPerSecond(configuration_.minimumFrameInterval),
                                           std::move(callbacks));
    if (auto* error = std::get_if<Error>(&pictures)) {
      session.close();
      handler(*error);
      return;
    }
    Source following;
    if (watch && shownId) following = followOutput(*watch, *shownId);
    // A window's cast ends when the window goes (and when the user ends the share).
    session.onClosed([this] {
      fail(requested_
               ? portalError(PortalErrorCode::sessionEnded, "the screen share was ended")
               : portalError(PortalErrorCode::sessionEnded, "The window is no longer available"));
    });
    if (ending_) return;
    handler(std::nullopt);
    while (!ending_) g_main_context_iteration(context_.get(), TRUE);
    // Pictures stop first, then the session closes.
    std::get<std::unique_ptr<PipeWireCapture>>(pictures).reset();
  }

  // A new session on a bus connection of its own, started for `source` with `token`; closed
  // again when it fails.
  CastAnswer<Opened> open(CastSource source, const std::optional<std::string>& token) {
    auto bus = connectSessionBus();
    if (auto* error = std::get_if<Error>(&bus)) return *error;
    auto session = std::make_unique<ScreenCastSession>(
        std::move(std::get<Connection>(bus)), context_.get(), [this] { return ending_.load(); });
    auto answer = session->start(source, token);
    if (std::holds_alternative<CastCancelled>(answer)) return CastCancelled{};
    if (auto* error = std::get_if<Error>(&answer)) {
      // Closed before the answer, which may end the process.
      session->close();
      return *error;
    }
    return Opened{std::move(session), std::move(std::get<CastStarted>(answer))};
  }

  // The requested monitor's session, or the one the user picks instead. `watch` gets a
  // connection to the compositor that follows the monitor shown, `shownId` that monitor's id,
  // when it is known.
  CastAnswer<Opened> openMonitor(std::unique_ptr<OutputWatch>& watch,
                                 std::optional<std::uint32_t>& shownId) {
    const auto restoreToken = tokens_->load(requested_->displayID);
    auto answer = open(CastSource::monitor, restoreToken);
    auto* opened = std::get_if<Opened>(&answer);
    if (opened == nullptr) return answer;
    // The user's choice in the dialog is the authority: the token is kept under the id of the
    // monitor that is shown, which may not be the one asked for, and only when that monitor is
    // known. Else no token is kept (the one passed is spent), so the next capture shows the dialog
    // rather than another screen.
    const CastStream& cast = opened->started.streams.front();
    // The outputs as they are now, from a connection that then follows the one shown; the last
    // listing's when the compositor cannot be reached.
    auto watched = OutputWatch::open();
    if (auto* made = std::get_if<std::unique_ptr<OutputWatch>>(&watched)) watch = std::move(*made);
    const Output* shown = castOutput(cast, watch ? watch->outputs() : outputs_);
    if (shown != nullptr && opened->started.restoreToken) {
      tokens_->save(shown->displayID, *opened->started.restoreToken);
    } else if (shown == nullptr && restoreToken) {
      tokens_->forget(requested_->displayID);
    }
    if (shown != nullptr) shownId = shown->displayID;
    return answer;
  }

  // The session of the window the user picks. The token kept for the last one picked restores it
  // without the dialog while the desktop still knows it (a desktop whose window is gone shows the
  // dialog itself). A token the portal refuses, or a restored cast that is not a window, is
  // forgotten and the dialog is shown in a new session: the capture never goes on silently with
  // something else. A dialog cancelled is the answer, as is a stop meanwhile.
  CastAnswer<Opened> openWindow() {
    const TokenKey key = TokenKey::pickedWindow();
    if (const auto token = tokens_->load(key)) {
      auto restored = open(CastSource::window, token);
      if (auto* opened = std::get_if<Opened>(&restored);
          opened != nullptr && showsWindow(*opened)) {
        keepToken(key, opened->started);
        return restored;
      }
      if (std::holds_alternative<CastCancelled>(restored)) return restored;
      const auto* error = std::get_if<Error>(&restored);
      tokens_->forget(key);
      if (error != nullptr && isPermissionError(*error)) return restored;
      restored = CastCancelled{};  // closes the session of the refused token
      if (ending_) return CastCancelled{};
    }
    auto picked = open(CastSource::window, std::nullopt);
    if (auto* opened = std::get_if<Opened>(&picked)) {
      if (!showsWindow(*opened)) {
        opened->session->close();
        return portalError(PortalErrorCode::portalFailed,
                           "the desktop portal started a screen cast of something else than a "
                           "window");
      }
      keepToken(key, opened->started);
    }
    return picked;
  }

  // Whether the started cast shows a window, as far as the portal tells.
  static bool showsWindow(const Opened& opened) {
    const auto& type = opened.started.streams.front().sourceType;
    return !type || *type == static_cast<std::uint32_t>(CastSource::window);
  }

  // The permission of Start's answer is kept under `key`; without one, the token that was passed
  // (spent) goes too.
  void keepToken(const TokenKey& key, const CastStarted& started) {
    if (started.restoreToken) {
      tokens_->save(key, *started.restoreToken);
    } else {
      tokens_->forget(key);
    }
  }

  // Ends the capture with the display's error once the compositor withdraws the output with
  // `displayId`: a monitor turned off stops its pictures, and the portal does not end the cast.
  // The source runs on this thread's context until it is destroyed.
  Source followOutput(OutputWatch& watch, std::uint32_t displayId) {
    watch.follow(displayId);
    Source source(g_unix_fd_source_new(watch.descriptor(),
                                       static_cast<GIOCondition>(G_IO_IN | G_IO_HUP | G_IO_ERR)));
    following_ = {this, &watch, displayId};
    g_source_set_callback(
        source.get(), G_SOURCE_FUNC(+[](gint, GIOCondition, gpointer data) -> gboolean {
          const auto* following = static_cast<const Following*>(data);
          if (!following->watch->read()) {
            following->stream->fail(displayGone(following->displayId));
            return G_SOURCE_REMOVE;
          }
          return following->watch->connected() ? G_SOURCE_CONTINUE : G_SOURCE_REMOVE;
        }),
        &following_, nullptr);
    g_source_attach(source.get(), context_.get());
    return source;
  }

  static Error displayGone(std::uint32_t displayId) {
    const char* name = std::getenv("WAYLAND_DISPLAY");
    return portalError(PortalErrorCode::displayGone,
                       "Display " + std::to_string(displayId) + " of Wayland display \"" +
                           (name != nullptr ? name : "") + "\" is no longer available");
  }

  // On PipeWire's thread: hands the picture over (in place, or copied into a pooled surface) and
  // posts it.
  void takePicture(const SourcePicture& picture,
                   const std::optional<std::vector<PixelRect>>& changed) {
    if (!routes_.has(StreamOutputType::screen)) return;
    if (!handOver_) {
      // A window's pictures keep the size worked out from its first one: a window resized later
      // is fitted into it.
      const base::OutputSize size =
          requested_ ? base::OutputSize{configuration_.width, configuration_.height}
                     : base::outputSize(picture.width, picture.height, configuration_.maxWidth);
      width_ = static_cast<std::int32_t>(size.width);
      height_ = static_cast<std::int32_t>(size.height);
      handOver_.emplace(width_, height_,
                        static_cast<std::size_t>(std::max(configuration_.queueDepth, 1)));
    }
    // Skipped (the program still holds every surface: a slow reader): the next picture cannot
    // say what changed since the last one delivered.
    std::optional<HandedPicture> handed = handOver_->take(picture, changed);
    if (!handed) return;
    PictureInfo info;
    info.status = PictureStatus::complete;
    // The areas, found or the buffer's damage, count from the picture handed over before.
    info.sequence = ++sequence_;
    if (handed->changed) {
      info.changedSince = info.sequence - 1;
      info.changedAreas = std::move(handed->changed);
    }
    auto sample = std::make_shared<SampleBuffer>();
    sample->setPictureInfo(std::move(info));
    sample->setImageBuffer(PixelBuffer(width_, height_, handed->bytesPerRow, handed->pixels,
                                       std::move(handed->backing)));
    routes_.deliver(StreamOutputType::screen, std::move(sample));
  }

  // Tells the delegate once, on the screen queue after the pictures already posted.
  void fail(const Error& error) {
    if (ending_ || failed_.exchange(true)) return;
    routes_.fail(error);
  }

  const std::optional<Display> requested_;  // none: the window that the user picks
  const std::vector<Output> outputs_;
  const StreamConfiguration configuration_;
  const std::shared_ptr<const RestoreTokenStore> tokens_;
  Context context_;
  // What the source that follows the shown output needs; on the worker thread only.
  struct Following {
    PortalStream* stream = nullptr;
    OutputWatch* watch = nullptr;
    std::uint32_t displayId = 0;
  } following_;
  StreamRoutes routes_;  // outputs added before the start
  std::atomic<bool> ending_{false};
  std::atomic<bool> failed_{false};
  std::mutex threadMutex_;
  std::thread worker_;
  // Used on PipeWire's thread only.
  std::optional<PictureHandOver> handOver_;
  std::int32_t width_ = 0, height_ = 0;  // of the pictures handed over
  std::uint64_t sequence_ = 0;           // the number of the last picture handed over
};

}  // namespace

struct PortalService::State {
  std::shared_ptr<const RestoreTokenStore> tokens;
  CaptureService* windows = nullptr;
  std::mutex mutex;
  std::vector<Output> outputs;  // of the last content query
  std::vector<std::weak_ptr<PortalStream>> streams;
};

PortalService::PortalService(RestoreTokenStore tokens, CaptureService* windows)
    : state_(std::make_shared<State>()) {
  state_->tokens = std::make_shared<const RestoreTokenStore>(std::move(tokens));
  state_->windows = windows;
}

PortalService::~PortalService() = default;

void PortalService::getShareableContent(bool excludingDesktopWindows, bool onScreenWindowsOnly,
                                        ContentHandler handler) {
  base::launchTask([state = state_, excludingDesktopWindows, onScreenWindowsOnly,
                    handler = std::move(handler)] {
    auto bus = connectSessionBus();
    if (auto* error = std::get_if<Error>(&bus)) {
      handler(std::nullopt, *error);
      return;
    }
    if (auto error = checkScreenCastPortal(std::get<Connection>(bus).get())) {
      handler(std::nullopt, *error);
      return;
    }
    const bool picksWindows = castsWindows(std::get<Connection>(bus).get());
    auto listed = listOutputs();
    if (auto* error = std::get_if<Error>(&listed)) {
      handler(std::nullopt, *error);
      return;
    }
    ShareableContent content;
    const auto& outputs = std::get<std::vector<Output>>(listed);
    for (const auto& output : outputs) {
      content.displays.push_back({output.displayID, output.width, output.height});
    }
    if (state->windows != nullptr) {
      using Answer = std::pair<std::optional<ShareableContent>, std::optional<Error>>;
      auto answer = base::awaitCompletion<Answer>([&](std::function<void(Answer)> done) {
        state->windows->getShareableContent(
            excludingDesktopWindows, onScreenWindowsOnly,
            [done = std::move(done)](std::optional<ShareableContent> c, std::optional<Error> e) {
              done({std::move(c), std::move(e)});
            });
      });
      // An X display that fails its query only means that there are no windows to offer.
      if (answer.first && !answer.second) {
        content.windows = std::move(answer.first->windows);
        content.applications = std::move(answer.first->applications);
      }
    }
    // The window the user picks in the portal's dialog (no listing shows it).
    if (picksWindows) content.windows.push_back(Window{kPickedWindowID, {}, {}, 0, {}});
    {
      std::lock_guard lock(state->mutex);
      state->outputs = outputs;
    }
    handler(std::move(content), std::nullopt);
  });
}

std::shared_ptr<Stream> PortalService::makeStream(const ContentFilter& filter,
                                                  const StreamConfiguration& configuration,
                                                  StreamDelegate& delegate) {
  const auto* window = std::get_if<DesktopIndependentWindowFilter>(&filter);
  if (window != nullptr && window->window.windowID != kPickedWindowID) {
    if (state_->windows != nullptr) {
      return state_->windows->makeStream(filter, configuration, delegate);
    }
    return std::make_shared<RefusedStream>(portalError(
        PortalErrorCode::notSupported, "windows of a Wayland desktop cannot be captured"));
  }
  std::optional<Display> display;
  if (window == nullptr) display = std::get<DisplayFilter>(filter).display;
  std::lock_guard lock(state_->mutex);
  auto stream = std::make_shared<PortalStream>(display, state_->outputs, configuration, delegate,
                                               state_->tokens);
  std::erase_if(state_->streams, [](const auto& weak) { return weak.expired(); });
  state_->streams.push_back(stream);
  return stream;
}

void PortalService::closeSessions() {
  std::vector<std::shared_ptr<PortalStream>> alive;
  {
    std::lock_guard lock(state_->mutex);
    for (const auto& weak : state_->streams) {
      if (auto stream = weak.lock()) alive.push_back(std::move(stream));
    }
  }
  for (const auto& stream : alive) stream->finish();
}

}  // namespace sharecap::platform::portal
