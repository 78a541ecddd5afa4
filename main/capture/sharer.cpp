#include "capture/sharer.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <variant>

#include "capture/audio_frames.h"
#include "capture/stream_settings.h"
#include "discovery/shareable_content.h"
#include "shell/frame_channel.h"
#include "shell/process.h"

namespace sharecap::capture {

using platform::Error;

Sharer* sharer = nullptr;

Sharer::Sharer(platform::CaptureService& service) : service_(service) {}

Sharer::~Sharer() { stop(); }

std::string failureMessage(const Error& error) {
  return platform::isPermissionError(error) ? std::string(kPermissionDeniedMessage)
                                            : error.localizedDescription;
}

std::optional<Error> Sharer::start(const std::string& kind, std::uint32_t id, std::int64_t fps,
                                   std::int64_t maxWidth, bool audio) {
  const platform::ShareableContent content = discovery::shareableContent(service_);
  platform::ContentFilter filter;
  double sourceWidth = 0;
  double sourceHeight = 0;
  if (kind == "window") {
    const platform::Window* window = nullptr;
    for (const auto& candidate : content.windows) {
      if (candidate.windowID == id) {
        window = &candidate;
        break;
      }
    }
    if (window == nullptr) failFramed(kWindowGoneMessage);
    filter = platform::DesktopIndependentWindowFilter{*window};
    sourceWidth = window->frame.width;
    sourceHeight = window->frame.height;
  } else {
    if (content.displays.empty()) failFramed(kNoDisplayMessage);
    const platform::Display* display = &content.displays.front();
    for (const auto& candidate : content.displays) {
      if (candidate.displayID == id) {
        display = &candidate;
        break;
      }
    }
    // The parent's windows are left out by excluding the parent (and with it its descendants)
    // rather than by including everyone else: an include list would also hide every window whose
    // owner is unknown or that appears after the start.
    platform::RunningApplication parent{static_cast<std::int32_t>(parentPid), ""};
    for (const auto& application : content.applications) {
      if (application.processID == parentPid) parent = application;
    }
    filter = platform::DisplayFilter{*display, platform::ApplicationRule::excluding, {parent}, {}};
    sourceWidth = static_cast<double>(display->width);
    sourceHeight = static_cast<double>(display->height);
  }

  const auto configuration = streamConfiguration(sourceWidth, sourceHeight, fps, maxWidth, audio);
  // The encoder takes only the threads a picture needs to keep up with the pictures' pace.
  const platform::FrameInterval& interval = configuration.minimumFrameInterval;
  context.setPictureInterval(
      std::chrono::nanoseconds(1'000'000'000 * interval.value / std::max(interval.timescale, 1)));
  std::shared_ptr<platform::Stream> newStream = service_.makeStream(filter, configuration, *this);
  if (auto error =
          newStream->addStreamOutput(*this, platform::StreamOutputType::screen, videoQueue)) {
    return error;
  }
  if (audio) {
    if (auto error =
            newStream->addStreamOutput(*this, platform::StreamOutputType::audio, audioQueue)) {
      return error;
    }
  }
  // Samples count from the moment the service says the start succeeded: nothing of the desktop
  // leaves the process before that, whatever a backend delivers early.
  auto startError = base::awaitCompletion<std::optional<Error>>(
      [this, &newStream](std::function<void(std::optional<Error>)> done) {
        newStream->startCapture([this, done = std::move(done)](std::optional<Error> error) {
          if (!error) started_.store(true);
          done(std::move(error));
        });
      });
  if (startError) return startError;
  {
    std::lock_guard lock(streamMutex_);
    stream = std::move(newStream);
  }
  std::fputs("STARTED\n", stderr);
  return std::nullopt;
}

void Sharer::stop() {
  std::shared_ptr<platform::Stream> running;
  {
    std::lock_guard lock(streamMutex_);
    running = stream;
  }
  if (!running) return;
  // The stop's own error changes nothing: the process ends with status 0 all the same.
  base::awaitCompletion<std::optional<Error>>(
      [&running](std::function<void(std::optional<Error>)> done) {
        running->stopCapture(std::move(done));
      });
  std::lock_guard lock(streamMutex_);
  stream.reset();
}

void Sharer::didOutputSampleBuffer(platform::Stream&, const platform::SampleBuffer& sampleBuffer,
                                   platform::StreamOutputType type) {
  if (!started_.load() || !sampleBuffer.dataIsReady()) return;
  switch (type) {
    case platform::StreamOutputType::screen:
      video(sampleBuffer);
      break;
    case platform::StreamOutputType::audio:
      audio(sampleBuffer);
      break;
  }
}

void Sharer::didStopWithError(platform::Stream&, const Error& error) {
  failFramed(failureMessage(error));
}

void Sharer::video(const platform::SampleBuffer& sampleBuffer) {
  if (sampleBuffer.pictureInfo().status != platform::PictureStatus::complete) return;
  const platform::PixelBuffer* picture = sampleBuffer.imageBuffer();
  // A complete sample without a picture is one the encoder never sees: the next one's areas,
  // counted from it, do not count from the picture encoded last, which the encoder checks.
  if (picture == nullptr) return;
  const auto jpeg = context.encode(*picture, colorSpace, kJpegQuality, sampleBuffer.pictureInfo());
  if (jpeg.empty()) return;
  writeFrame(kFrameVideo, jpeg);
}

void Sharer::audio(const platform::SampleBuffer& sampleBuffer) {
  if (!makePcm(sampleBuffer, pcm_)) return;
  writeFrame(kFrameAudio, pcm_);
}

void runCapture(std::uint32_t id, std::int64_t fps, std::int64_t maxWidth) {
  const std::string& kind = arguments.at(2);
  const bool audio = arguments.at(6) == "1";
  if (auto error = sharer->start(kind, id, fps, maxWidth, audio)) {
    failFramed(failureMessage(*error));
  }
}

}  // namespace sharecap::capture
