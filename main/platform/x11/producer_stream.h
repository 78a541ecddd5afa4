#pragma once

// X11 backend only.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <variant>

#include "platform/capture_service.h"
#include "platform/stream_routes.h"

namespace sharecap::platform::x11 {

// What the X11 streams share: one producer thread that makes the screen samples, and the way its
// samples and its end reach the program.
//
// Threading: prepare() runs on startCapture's task; the work that it returns runs on a thread of
// its own, and only when a screen output was added. That thread calls deliver, fail, sleepUntil
// and sleepUntilReadable. Samples and the failure reach the output and the delegate through the
// stream's routes (platform/stream_routes.h): pictures newest-wins on the screen queue, the
// delegate told after the samples delivered before it. The producer holds no strong reference
// to the stream, so the last one is never dropped on its thread.
//
// stopCapture halts the producer, joins it and closes the routes; only then does its handler
// run, and once it has run no output or delegate call follows. Halting wakes sleepUntil and
// sleepUntilReadable at once, and they return false from then on. A derived stream calls
// endProducer() first thing in its destructor, so that neither the producer nor a delivery runs
// on a stream that is partly destroyed.
class ProducerStream : public Stream, public std::enable_shared_from_this<ProducerStream> {
 public:
  ~ProducerStream() override;

  // Takes the screen output; sound is refused.
  std::optional<Error> addStreamOutput(StreamOutput& output, StreamOutputType type,
                                       base::SerialQueue& queue) final;
  void startCapture(CompletionHandler handler) final;
  void stopCapture(CompletionHandler handler) final;

 protected:
  // Makes samples until it fails or a sleep reports that the stream halted.
  using Producer = std::function<void()>;

  explicit ProducerStream(StreamDelegate& delegate);

  // Opens what a capture works with. Returns the error that startCapture reports, or the
  // producer's work.
  virtual std::variant<Error, Producer> prepare() = 0;
  // Halts the producer, waits for it to end and closes the routes.
  void endProducer();
  void deliver(std::shared_ptr<const SampleBuffer> sample);
  // Halts the producer and tells the delegate, after the samples delivered before.
  void fail(const Error& error);
  // Waits until `deadline`; false once the stream is halted.
  bool sleepUntil(std::chrono::steady_clock::time_point deadline);
  // Like sleepUntil, but also returns early (true) once `fd` is readable.
  bool sleepUntilReadable(std::chrono::steady_clock::time_point deadline, int fd);

 private:
  void halt();
  void joinProducer();

  StreamRoutes routes_;
  std::mutex haltMutex_;
  std::condition_variable haltChanged_;
  bool halted_ = false;
  // An eventfd that halt() writes, so that a producer waiting in sleepUntilReadable wakes at once.
  // Owned; closed by the destructor once the producer has ended.
  int haltFd_ = -1;
  std::mutex producerMutex_;
  std::thread producer_;
};

}  // namespace sharecap::platform::x11
