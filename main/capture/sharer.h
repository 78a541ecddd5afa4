#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/dispatch.h"
#include "capture/band_jpeg_encoder.h"
#include "platform/capture_service.h"

namespace sharecap::capture {

inline constexpr std::string_view kWindowGoneMessage = "La finestra non è più disponibile";
inline constexpr std::string_view kNoDisplayMessage = "Nessuno schermo disponibile";
inline constexpr std::string_view kPermissionDeniedMessage = "PERMISSION_DENIED";
inline constexpr double kJpegQuality = 0.7;

// The capture of one process: it owns the one stream, the JPEG encoder and the two queues on which
// the service delivers screen and audio samples. It lives until the process ends.
class Sharer final : public platform::StreamOutput, public platform::StreamDelegate {
 public:
  explicit Sharer(platform::CaptureService& service);
  // Stops a running stream and waits for the stop, then for the queues' running samples; samples
  // still queued are dropped. Not while start() runs. The process itself never destroys its Sharer.
  ~Sharer() override;
  Sharer(const Sharer&) = delete;
  Sharer& operator=(const Sharer&) = delete;

  // Takes a snapshot, picks the window (kind "window") or display, configures and starts the
  // stream, then writes "STARTED\n" to standard error. Returns the service's error when it refuses
  // an output or the start; ends the process itself when the query fails, the window is not there
  // or there is no display at all. Called once, from a background task.
  std::optional<platform::Error> start(const std::string& kind, std::uint32_t id, std::int64_t fps,
                                       std::int64_t maxWidth, bool audio);

  // Stops the running stream and waits for the service; returns at once when start() has not
  // stored one. An error of the stop is discarded. Safe while start() is still running.
  void stop();

  // Stream output: ready screen samples go to video(), ready audio samples to audio(), once the
  // start has succeeded; until then every sample is dropped.
  void didOutputSampleBuffer(platform::Stream& stream, const platform::SampleBuffer& sampleBuffer,
                             platform::StreamOutputType type) override;
  // Stream delegate: an 'E' frame with the error, then status 2.
  void didStopWithError(platform::Stream& stream, const platform::Error& error) override;

 private:
  // A complete screen picture becomes one 'V' frame; anything else is dropped. Runs on videoQueue.
  void video(const platform::SampleBuffer& sampleBuffer);
  // An audio block becomes one 'A' frame, or nothing. Runs on audioQueue.
  void audio(const platform::SampleBuffer& sampleBuffer);

  platform::CaptureService& service_;
  std::mutex streamMutex_;  // guards stream, which start() and stop() may reach at once
  // Set once the service has said that the start succeeded; samples before that are dropped.
  std::atomic<bool> started_ = false;
  std::shared_ptr<platform::Stream> stream;
  capture::BandJpegEncoder context;  // used on videoQueue only
  const capture::ColorSpace colorSpace = capture::ColorSpace::sRGB;
  std::vector<std::uint8_t> pcm_;  // the audio payload, reused; used on audioQueue only
  // Last, so they are destroyed first: once the stream is stopped, the queues finish the sample in
  // hand while the encoder and the payload buffer still exist.
  base::SerialQueue videoQueue{"net.sharecap.video"};
  base::SerialQueue audioQueue{"net.sharecap.audio"};
};

// The message of an error that ends a capture: "PERMISSION_DENIED" for a refused permission, else
// the service's own description.
std::string failureMessage(const platform::Error& error);

// The process's one Sharer, set once before the capture's tasks start.
extern Sharer* sharer;

// The capture task: runs start() on `sharer` with the kind (position 2 of arguments) and the audio
// flag (position 6 is exactly "1"), and turns a refused start into an 'E' frame and status 2.
void runCapture(std::uint32_t id, std::int64_t fps, std::int64_t maxWidth);

}  // namespace sharecap::capture
