#include "platform/portal/portal_service.h"

#include <glib-unix.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdlib>
#include <thread>
#include <utility>

#include "base/dispatch.h"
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

// One capture of a monitor through the portal. A thread of its own runs the portal session on a
// GLib main context of its own; PipeWire's thread hands each new picture over through the stream's
// routes, read in place from PipeWire's buffer or copied into one of queueDepth pooled surfaces.
// Library threads hold no strong reference to the stream, and finish() ends them before the routes
// close.
class PortalStream final : public Stream, public std::enable_shared_from_this<PortalStream> {
 public:
  PortalStream(Display requested, std::vector<Output> outputs, StreamConfiguration configuration,
               StreamDelegate& delegate, std::shared_ptr<const RestoreTokenStore> tokens)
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
  // The worker thread: the portal session from CreateSession to Close.
  void run(const CompletionHandler& handler) {
    g_main_context_push_thread_default(context_.get());
    runSession(handler);
    g_main_context_pop_thread_default(context_.get());
  }

  void runSession(const CompletionHandler& handler) {
    auto bus = connectSessionBus();
    if (auto* error = std::get_if<Error>(&bus)) {
      if (!ending_) handler(*error);
      return;
    }
    ScreenCastSession session(std::move(std::get<Connection>(bus)), context_.get(),
                              [this] { return ending_.load(); });
    const auto restoreToken = tokens_->load(requested_.displayID);
    const auto answer = session.start(restoreToken);
    if (std::holds_alternative<CastCancelled>(answer)) return;  // the session closes on its own
    if (const auto* error = std::get_if<Error>(&answer)) {
      // Closed before the answer, which may end the process.
      session.close();
      if (!ending_) handler(*error);
      return;
    }
    const CastStarted& started = std::get<CastStarted>(answer);
    // The user's choice in the dialog is the authority: the token is kept under the id of the
    // monitor that is shown, which may not be the one asked for, and only when that monitor is
    // known. Else no token is kept (the one passed is spent), so the next capture shows the dialog
    // rather than another screen.
    const CastStream& cast = started.streams.front();
    // The outputs as they are now, from a connection that then follows the one shown; the last
    // listing's when the compositor cannot be reached.
    auto opened = OutputWatch::open();
    auto* watch = std::get_if<std::unique_ptr<OutputWatch>>(&opened);
    const Output* shown = castOutput(cast, watch != nullptr ? (*watch)->outputs() : outputs_);
    if (shown != nullptr && started.restoreToken) {
      tokens_->save(shown->displayID, *started.restoreToken);
    } else if (shown == nullptr && restoreToken) {
      tokens_->forget(requested_.displayID);
    }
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
    if (watch != nullptr && shown != nullptr) following = followOutput(**watch, shown->displayID);
    session.onClosed(
        [this] { fail(portalError(PortalErrorCode::sessionEnded, "the screen share was ended")); });
    if (ending_) return;
    handler(std::nullopt);
    while (!ending_) g_main_context_iteration(context_.get(), TRUE);
    // Pictures stop first, then the session closes.
    std::get<std::unique_ptr<PipeWireCapture>>(pictures).reset();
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
    const auto width = static_cast<std::int32_t>(configuration_.width);
    const auto height = static_cast<std::int32_t>(configuration_.height);
    if (!handOver_) {
      handOver_.emplace(width, height,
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
    sample->setImageBuffer(PixelBuffer(width, height, handed->bytesPerRow, handed->pixels,
                                       std::move(handed->backing)));
    routes_.deliver(StreamOutputType::screen, std::move(sample));
  }

  // Tells the delegate once, on the screen queue after the pictures already posted.
  void fail(const Error& error) {
    if (ending_ || failed_.exchange(true)) return;
    routes_.fail(error);
  }

  const Display requested_;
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
  std::uint64_t sequence_ = 0;  // the number of the last picture handed over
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
  if (std::holds_alternative<DesktopIndependentWindowFilter>(filter)) {
    if (state_->windows != nullptr) {
      return state_->windows->makeStream(filter, configuration, delegate);
    }
    return std::make_shared<RefusedStream>(portalError(
        PortalErrorCode::notSupported, "windows of a Wayland desktop cannot be captured"));
  }
  std::lock_guard lock(state_->mutex);
  auto stream =
      std::make_shared<PortalStream>(std::get<DisplayFilter>(filter).display, state_->outputs,
                                     configuration, delegate, state_->tokens);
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
