#pragma once

// X11 backend only (XCB).

#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

#include "platform/capture_service.h"

namespace sharecap::platform::x11 {

// A stream of one display (a RandR monitor, or a whole screen) on its own connection to the
// server named by DISPLAY.
//
// Pacing: one tick per minimum frame interval, on absolute deadlines. A tick on which Damage
// reports no change and the cursor neither moved nor changed delivers no picture: the first such
// tick after a picture delivers an idle sample (no image), the ones after it nothing at all.
// Otherwise the monitor's rectangle is grabbed (MIT-SHM, or plain GetImage), the cursor drawn in
// when showsCursor is set, the picture scaled to fit the configured size with its aspect kept, and
// delivered as complete, with the changed areas in the delivered picture's pixels (absent for a
// whole new picture). Pictures come from a pool of queueDepth surfaces: while the program holds
// all of them, ticks are skipped and their changes carried over to the next picture.
//
// A lost connection or a monitor that went away stops the stream: the delegate is told on the
// screen queue, after the samples delivered before. Deliveries hold the stream only weakly, and
// once stopCapture's handler has run no output or delegate call follows.
//
// The windows that the display filter leaves out (its applications, by its rule, and its
// excepting windows) are taken out of the pictures by an ExclusionCompositor, as if they were not
// there.
class DisplayStream final : public Stream, public std::enable_shared_from_this<DisplayStream> {
 public:
  DisplayStream(DisplayFilter filter, StreamConfiguration configuration, StreamDelegate& delegate);
  ~DisplayStream() override;

  std::optional<Error> addStreamOutput(StreamOutput& output, StreamOutputType type,
                                       SerialQueue& queue) override;
  void startCapture(CompletionHandler handler) override;
  void stopCapture(CompletionHandler handler) override;

 private:
  struct Session;
  struct Gate;
  void produce(std::unique_ptr<Session> session);
  void deliver(std::shared_ptr<const SampleBuffer> sample);
  void fail(const Error& error);
  void halt();
  bool sleepUntil(std::chrono::steady_clock::time_point deadline);
  // Like sleepUntil, but also returns early (true) once `fd` (the X connection) is readable.
  bool sleepUntilReadable(std::chrono::steady_clock::time_point deadline, int fd);
  void joinProducer();

  const DisplayFilter filter_;
  const StreamConfiguration configuration_;
  StreamDelegate& delegate_;
  StreamOutput* screenOutput_ = nullptr;
  SerialQueue* screenQueue_ = nullptr;
  std::shared_ptr<Gate> gate_;
  std::mutex haltMutex_;
  std::condition_variable haltChanged_;
  bool halted_ = false;
  // An eventfd that halt() writes, so that a producer waiting on the X connection wakes at once.
  // Owned; closed by the destructor once the producer has ended.
  int haltFd_ = -1;
  std::mutex producerMutex_;
  std::thread producer_;
};

}  // namespace sharecap::platform::x11
