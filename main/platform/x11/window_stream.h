#pragma once

// X11 backend only (XCB).

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

#include "platform/capture_service.h"

namespace sharecap::platform::x11 {

// A stream of one window on its own, on its own connection to the server named by DISPLAY.
//
// The window is redirected with Composite (automatic redirection: the screen looks the same), so
// its pixmap holds all of it also where other windows cover it or the screen's edge cuts it; the
// pixmap is named again after a resize or a re-map. Without Composite the window itself is read,
// and covered parts are whatever the server has there.
//
// Pacing, idle ticks (Damage on the window, cursor unchanged), pooled surfaces and changed areas
// are as in DisplayStream. Pictures have the configured size, which the program works out from the
// window's size when the capture starts; a window of another size (resized later) is fitted into
// it with its aspect kept, centred, the rest black. The cursor is drawn in while its hot spot is
// over the window. A window that is not viewable (minimised, unmapped, or on a hidden desktop)
// gives idle samples until it shows again.
//
// A window that is destroyed, or a lost connection, stops the stream: the delegate is told on the
// screen queue after the samples delivered before, within a tenth of a second of the event.
// Deliveries hold the stream only weakly, and once stopCapture's handler has run no output or
// delegate call follows.
class WindowStream final : public Stream, public std::enable_shared_from_this<WindowStream> {
 public:
  WindowStream(DesktopIndependentWindowFilter filter, StreamConfiguration configuration,
               StreamDelegate& delegate);
  ~WindowStream() override;

  std::optional<Error> addStreamOutput(StreamOutput& output, StreamOutputType type,
                                       SerialQueue& queue) override;
  void startCapture(CompletionHandler handler) override;
  void stopCapture(CompletionHandler handler) override;

  // The error of a window that is gone.
  static Error windowGoneError();

 private:
  struct Session;
  struct Gate;
  void produce(std::unique_ptr<Session> session);
  void deliver(std::shared_ptr<const SampleBuffer> sample);
  void fail(const Error& error);
  void halt();
  bool sleepUntil(std::chrono::steady_clock::time_point deadline);
  void joinProducer();

  const DesktopIndependentWindowFilter filter_;
  const StreamConfiguration configuration_;
  StreamDelegate& delegate_;
  StreamOutput* screenOutput_ = nullptr;
  SerialQueue* screenQueue_ = nullptr;
  std::shared_ptr<Gate> gate_;
  std::mutex haltMutex_;
  std::condition_variable haltChanged_;
  bool halted_ = false;
  std::mutex producerMutex_;
  std::thread producer_;
};

}  // namespace sharecap::platform::x11
