#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <variant>
#include <vector>

#include "platform/content.h"
#include "platform/error.h"
#include "platform/sample_buffer.h"

namespace sharecap::base {
class SerialQueue;
}

namespace sharecap::platform {

// What a stream captures: one window on its own, or a display.
struct DesktopIndependentWindowFilter {
  Window window;
};

// How a display filter's applications are read.
enum class ApplicationRule {
  // Only the listed applications' windows show.
  including,
  // Every window shows but those of the listed applications and of their descendant processes,
  // including processes and windows that appear after the stream started. A stream of such a
  // display also leaves those processes' sound out of its audio.
  excluding,
};

// A display, showing the windows that `rule` lets through, less `exceptingWindows`.
struct DisplayFilter {
  Display display;
  ApplicationRule rule = ApplicationRule::including;
  std::vector<RunningApplication> applications;
  std::vector<Window> exceptingWindows;
};
using ContentFilter = std::variant<DesktopIndependentWindowFilter, DisplayFilter>;

// A duration of value/timescale seconds.
struct FrameInterval {
  std::int64_t value = 0;
  std::int32_t timescale = 0;
};

// How a stream delivers its samples. Defaults are the service's own; the program sets what it
// needs.
struct StreamConfiguration {
  std::int64_t width = 1920;
  std::int64_t height = 1080;
  // The widest picture asked for. A service that learns its source's size only once the capture
  // runs (a window the user picks in the desktop's own dialog) works its width and height out from
  // that size with base::outputSize and this, in place of the two above.
  std::int64_t maxWidth = 1920;
  FrameInterval minimumFrameInterval{1, 60};
  std::uint32_t pixelFormat = kPixelFormat32BGRA;
  bool showsCursor = true;
  std::int32_t queueDepth = 8;
  bool capturesAudio = false;
  std::int32_t sampleRate = 48000;
  std::int32_t channelCount = 2;
};

enum class StreamOutputType : std::int32_t { screen = 0, audio = 1 };

class Stream;

// Receives the samples of a stream, one at a time on the queue given for their type.
class StreamOutput {
 public:
  virtual ~StreamOutput() = default;
  virtual void didOutputSampleBuffer(Stream& stream, const SampleBuffer& sampleBuffer,
                                     StreamOutputType type) = 0;
};

// Told when the service stops a running stream because of an error, on a thread of its choosing.
class StreamDelegate {
 public:
  virtual ~StreamDelegate() = default;
  virtual void didStopWithError(Stream& stream, const Error& error) = 0;
};

// Completion handlers run once, on a thread of the service's choosing; an error means failure.
using CompletionHandler = std::function<void(std::optional<Error>)>;
using ContentHandler =
    std::function<void(std::optional<ShareableContent> content, std::optional<Error> error)>;

// One capture stream. Its outputs, their queues and its delegate must outlive it.
//
// Bounded hand-over: a stream lends its pictures from a pool of `queueDepth` surfaces and its sound
// blocks from a bounded pool of its own. A sample's memory goes back to its pool when the last copy
// of the SampleBuffer is dropped. While the program holds every surface (a slow reader), the stream
// skips pictures, and while it holds every block, sound is lost; neither ever grows a queue.
// tests/support/bounded_handover.h checks this for any backend.
class Stream {
 public:
  virtual ~Stream() = default;
  // Samples of `type` go to `output` on `queue`, which must outlive the stream. Returns the error
  // when the service refuses.
  virtual std::optional<Error> addStreamOutput(StreamOutput& output, StreamOutputType type,
                                               base::SerialQueue& queue) = 0;
  virtual void startCapture(CompletionHandler handler) = 0;
  // Once the handler has run, no output or delegate is called again.
  virtual void stopCapture(CompletionHandler handler) = 0;
};

// The capture service: what can be captured, and streams of it.
class CaptureService {
 public:
  virtual ~CaptureService() = default;
  // The handler runs once, with a snapshot or an error.
  virtual void getShareableContent(bool excludingDesktopWindows, bool onScreenWindowsOnly,
                                   ContentHandler handler) = 0;
  virtual std::shared_ptr<Stream> makeStream(const ContentFilter& filter,
                                             const StreamConfiguration& configuration,
                                             StreamDelegate& delegate) = 0;
};

}  // namespace sharecap::platform
