#pragma once

// Windows backend only.

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <variant>

#include "platform/capture_service.h"
#include "platform/stream_routes.h"
#include "platform/win/frame_source.h"
#include "platform/win/overlays.h"

namespace sharecap::platform::win {

// A picture source as a stream opens it, and whether its pictures hold the cursor already.
struct OpenedSource {
  std::unique_ptr<FrameSource> source;
  bool drawsCursor = false;
};
using SourceOpener = std::function<std::variant<Error, OpenedSource>()>;

// A stream of one display or window. Its producer thread opens the source (so that every system
// object of it lives on the thread that uses it), reports the start, then takes a picture every
// minimum frame interval on absolute deadlines.
//
// Each picture gets what the source leaves out: the cursor (when showsCursor is set and the
// source does not draw it) and, for a display whose filter leaves windows out, what lies beneath
// them (ExclusionPainter). Its changed areas are the source's, with the areas those drawings
// touched now and the tick before; where the source cannot tell, they are found by comparing the
// picture with the one before (the rows that differ). A tick that changes nothing delivers an idle
// sample after a picture, then nothing. Pictures are copied into a pool of queueDepth surfaces of
// the configured size, scaled with their aspect kept when the source is of another size (their
// changed areas then unknown); while the program holds every surface, ticks are skipped and the
// next picture's areas are unknown.
//
// Samples and the failure reach the output and the delegate through the stream's routes. The
// producer holds no strong reference to the stream. stopCapture halts the producer, joins it and
// closes the routes before its handler runs.
class WinStream final : public Stream, public std::enable_shared_from_this<WinStream> {
 public:
  WinStream(SourceOpener open, std::optional<WindowRule> exclusion,
            StreamConfiguration configuration, StreamDelegate& delegate);
  ~WinStream() override;

  // Takes the screen output; sound is refused (it comes from a source of system sound beside).
  std::optional<Error> addStreamOutput(StreamOutput& output, StreamOutputType type,
                                       base::SerialQueue& queue) override;
  void startCapture(CompletionHandler handler) override;
  void stopCapture(CompletionHandler handler) override;

 private:
  struct Producer;
  void endProducer();
  bool sleepUntil(std::chrono::steady_clock::time_point deadline);

  SourceOpener open_;
  std::optional<WindowRule> exclusion_;
  const StreamConfiguration configuration_;
  StreamRoutes routes_;
  std::mutex haltMutex_;
  std::condition_variable haltChanged_;
  bool halted_ = false;
  std::mutex threadMutex_;
  std::thread thread_;
};

// The time between two ticks: the configured minimum frame interval, and never less than a
// millisecond.
std::chrono::steady_clock::duration framePeriod(const StreamConfiguration& configuration);

// The rows of two pictures of one size that differ, as one band across the picture; nothing when
// they are the same.
std::optional<base::PixelRect> changedRows(const std::uint8_t* a, const std::uint8_t* b,
                                           std::size_t bytesPerRow, std::int32_t width,
                                           std::int32_t height);

}  // namespace sharecap::platform::win
