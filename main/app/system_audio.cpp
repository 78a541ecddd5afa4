#include "app/system_audio.h"

#include <atomic>
#include <mutex>
#include <variant>

#include "base/dispatch.h"
#include "platform/stream_routes.h"

namespace sharecap::app {

using namespace sharecap::platform;

namespace {

// The parts of a stream that its completion handlers use, which may run after the stream is gone.
struct Shared {
  Shared(Stream& stream, StreamDelegate& delegate) : routes(stream, delegate) {}

  // The sound's way to the audio output: a bounded ring, closed when the stream stops or goes.
  StreamRoutes routes;
  // Null without an audio output. After `routes`, so it is destroyed (and stopped) first: its
  // callbacks reach the routes through a plain pointer.
  std::unique_ptr<AudioSource> source;
  // Guards `closed` and `told`, and is held while the delegate is told, so that a stop's handler
  // never runs while (or before) the delegate hears of an error.
  std::mutex mutex;
  bool closed = false;  // the stop has finished: nothing is told any more
  bool told = false;    // the delegate has been told of an error
};

class SystemAudioStream final : public Stream,
                                public StreamOutput,
                                public StreamDelegate,
                                public std::enable_shared_from_this<SystemAudioStream> {
 public:
  SystemAudioStream(AudioSourceFactory connect, AudioSourceSettings settings, bool capturesAudio,
                    StreamDelegate& delegate)
      : connect_(std::move(connect)),
        settings_(std::move(settings)),
        capturesAudio_(capturesAudio),
        delegate_(delegate),
        shared_(std::make_shared<Shared>(*this, delegate)) {}

  // Dropping the stream ends its sound at once, even while a completion handler of the inner
  // stream still holds the shared parts (and with them the source).
  ~SystemAudioStream() override {
    if (shared_->source) shared_->source->stop();
    shared_->routes.close();
  }

  void attach(std::shared_ptr<Stream> inner) { inner_ = std::move(inner); }

  std::optional<Error> addStreamOutput(StreamOutput& output, StreamOutputType type,
                                       base::SerialQueue& queue) override {
    if (type == StreamOutputType::screen) {
      screenOutput_ = &output;
      return inner_->addStreamOutput(*this, type, queue);
    }
    // Like any service, a stream configured without sound accepts the output and sends nothing.
    if (!capturesAudio_ || shared_->source) return std::nullopt;
    auto connected = connect_(settings_);
    if (auto* error = std::get_if<Error>(&connected)) return *error;
    shared_->source = std::move(std::get<std::unique_ptr<AudioSource>>(connected));
    shared_->routes.add(output, type, queue);
    return std::nullopt;
  }

  // The pictures' service starts first, and the sound only once it has: a start that the user
  // refuses or cancels (a portal's dialog) records no sound at all. Nothing reaches the outputs
  // before both have started.
  void startCapture(CompletionHandler handler) override {
    inner_->startCapture([self = shared_from_this(),
                          handler = std::move(handler)](std::optional<Error> error) mutable {
      if (error || !self->shared_->source) {
        if (!error) self->started_.store(true);
        handler(std::move(error));
        return;
      }
      // Connecting the sound may wait for the server; not on the pictures' service's thread.
      base::launchTask([self = std::move(self), handler = std::move(handler)]() mutable {
        self->startSound(std::move(handler));
      });
    });
  }

  void stopCapture(CompletionHandler handler) override {
    inner_->stopCapture(
        [shared = shared_, handler = std::move(handler)](std::optional<Error> error) mutable {
          {
            std::lock_guard lock(shared->mutex);
            if (shared->source) shared->source->stop();
            shared->closed = true;
          }
          shared->routes.close();
          handler(std::move(error));
        });
  }

  // From the inner stream: pictures pass on as this stream's once the start has succeeded, until
  // an error has been told.
  void didOutputSampleBuffer(Stream&, const SampleBuffer& sampleBuffer,
                             StreamOutputType type) override {
    if (!started_.load() || stoppedByError_.load() || screenOutput_ == nullptr) return;
    screenOutput_->didOutputSampleBuffer(*this, sampleBuffer, type);
  }

  void didStopWithError(Stream&, const Error& error) override { tell(error); }

 private:
  void startSound(CompletionHandler handler) {
    StreamRoutes* routes = &shared_->routes;
    const std::weak_ptr<SystemAudioStream> weak = weak_from_this();
    // Under the lock, so that a stop that comes meanwhile finds the source started or not at all.
    std::unique_lock lock(shared_->mutex);
    if (shared_->closed) {
      lock.unlock();
      handler(std::nullopt);
      return;
    }
    auto error = shared_->source->start(
        [routes](std::shared_ptr<const SampleBuffer> block) {
          routes->deliver(StreamOutputType::audio, std::move(block));
        },
        [weak](const Error& error) {
          // Not on the source's thread: the stream's end waits for that thread.
          base::launchTask([weak, error] {
            if (auto self = weak.lock()) self->tell(error);
          });
        });
    lock.unlock();
    if (error) {
      inner_->stopCapture([handler = std::move(handler), error](std::optional<Error>) mutable {
        handler(std::move(error));
      });
      return;
    }
    started_.store(true);
    handler(std::nullopt);
  }

  // The stream stopped with `error`, from either side: the other side delivers nothing more, and
  // the delegate hears of it once, unless the stop has already finished.
  void tell(const Error& error) {
    std::lock_guard lock(shared_->mutex);
    if (shared_->closed || shared_->told) return;
    shared_->told = true;
    stoppedByError_.store(true);
    if (shared_->source) shared_->source->stop();
    delegate_.didStopWithError(*this, error);
  }

  const AudioSourceFactory connect_;
  const AudioSourceSettings settings_;
  const bool capturesAudio_;
  StreamDelegate& delegate_;
  StreamOutput* screenOutput_ = nullptr;
  std::atomic<bool> started_ = false;
  std::atomic<bool> stoppedByError_ = false;
  std::shared_ptr<Shared> shared_;
  std::shared_ptr<Stream> inner_;  // last: it calls this stream back, so it goes first
};

}  // namespace

SystemAudioService::SystemAudioService(CaptureService& inner, AudioSourceFactory connect)
    : inner_(inner), connect_(std::move(connect)) {}

void SystemAudioService::getShareableContent(bool excludingDesktopWindows, bool onScreenWindowsOnly,
                                             ContentHandler handler) {
  inner_.getShareableContent(excludingDesktopWindows, onScreenWindowsOnly, std::move(handler));
}

std::shared_ptr<Stream> SystemAudioService::makeStream(const ContentFilter& filter,
                                                       const StreamConfiguration& configuration,
                                                       StreamDelegate& delegate) {
  AudioSourceSettings settings;
  settings.sampleRate = configuration.sampleRate;
  settings.channelCount = configuration.channelCount;
  if (const auto* display = std::get_if<DisplayFilter>(&filter);
      display != nullptr && display->rule == ApplicationRule::excluding) {
    for (const auto& application : display->applications) {
      settings.excludedProcesses.push_back(application.processID);
    }
  }
  auto stream = std::make_shared<SystemAudioStream>(connect_, std::move(settings),
                                                    configuration.capturesAudio, delegate);
  StreamConfiguration pictures = configuration;
  pictures.capturesAudio = false;
  stream->attach(inner_.makeStream(filter, pictures, *stream));
  return stream;
}

}  // namespace sharecap::app
