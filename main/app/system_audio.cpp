#include "app/system_audio.h"

#include <atomic>
#include <mutex>
#include <variant>

#include "base/dispatch.h"

namespace sharecap::app {

using namespace sharecap::platform;

namespace {

// The parts of a stream that its completion handlers use, which may run after the stream is gone.
struct Shared {
  std::unique_ptr<AudioSource> source;  // null without an audio output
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
        delegate_(delegate) {}

  // Dropping the stream ends its sound at once, even while a completion handler of the inner
  // stream still holds the shared parts (and with them the source).
  ~SystemAudioStream() override {
    if (shared_->source) shared_->source->stop();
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
    audioOutput_ = &output;
    audioQueue_ = &queue;
    return std::nullopt;
  }

  void startCapture(CompletionHandler handler) override {
    if (shared_->source) {
      // The source's thread holds only weak references: the last strong one must never be
      // dropped there, since the stream's end waits for that thread.
      const std::weak_ptr<SystemAudioStream> weak = weak_from_this();
      base::SerialQueue* queue = audioQueue_;
      auto error = shared_->source->start(
          [weak, queue](std::shared_ptr<const SampleBuffer> block) {
            queue->async([weak, block = std::move(block)] {
              if (auto self = weak.lock()) self->deliverAudio(*block);
            });
          },
          [weak](const Error& error) {
            base::launchTask([weak, error] {
              if (auto self = weak.lock()) self->tell(error);
            });
          });
      if (error) {
        handler(std::move(error));
        return;
      }
    }
    inner_->startCapture(
        [shared = shared_, handler = std::move(handler)](std::optional<Error> error) {
          if (error && shared->source) shared->source->stop();
          handler(std::move(error));
        });
  }

  void stopCapture(CompletionHandler handler) override {
    inner_->stopCapture([shared = shared_, queue = audioQueue_,
                         handler = std::move(handler)](std::optional<Error> error) mutable {
      if (shared->source) shared->source->stop();
      {
        std::lock_guard lock(shared->mutex);
        shared->closed = true;
      }
      if (queue == nullptr) {
        handler(std::move(error));
        return;
      }
      // Blocks handed to the queue before the source stopped reach the output first.
      queue->async([handler = std::move(handler), error = std::move(error)] { handler(error); });
    });
  }

  // From the inner stream: pictures pass on as this stream's, until an error has been told.
  void didOutputSampleBuffer(Stream&, const SampleBuffer& sampleBuffer,
                             StreamOutputType type) override {
    if (stoppedByError_.load() || screenOutput_ == nullptr) return;
    screenOutput_->didOutputSampleBuffer(*this, sampleBuffer, type);
  }

  void didStopWithError(Stream&, const Error& error) override { tell(error); }

 private:
  void deliverAudio(const SampleBuffer& block) {
    if (stoppedByError_.load()) return;
    audioOutput_->didOutputSampleBuffer(*this, block, StreamOutputType::audio);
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
  StreamOutput* audioOutput_ = nullptr;
  base::SerialQueue* audioQueue_ = nullptr;
  std::atomic<bool> stoppedByError_ = false;
  std::shared_ptr<Shared> shared_ = std::make_shared<Shared>();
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
