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

namespace sharecap::platform::x11 {

// What the X11 streams share: one producer thread that makes the screen samples, and the way its
// samples and its end reach the program.
//
// Threading: prepare() runs on startCapture's task; the work that it returns runs on a thread of
// its own, and only when a screen output was added. That thread calls deliver, fail, sleepUntil
// and sleepUntilReadable. Outputs and the delegate are called on the screen queue, in the order
// in which the producer handed the calls over, so the delegate hears of a failure after the
// samples delivered before it.
//
// Neither the producer nor a queued call holds the stream strongly: a queued call that finds the
// stream gone calls nothing, so the last strong reference is never dropped on the producer thread
// or by a delivery.
//
// stopCapture halts the producer, joins it, shuts the delivery gate and waits until every call
// queued before has run; only then does its handler run, and once it has run no output or
// delegate call follows. Halting wakes sleepUntil and sleepUntilReadable at once, and they return
// false from then on. A derived stream calls endProducer() first thing in its destructor, so that
// the producer never runs on a stream that is partly destroyed.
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
  // Halts the producer and waits for it to end.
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

  StreamDelegate& delegate_;
  StreamOutput* screenOutput_ = nullptr;
  base::SerialQueue* screenQueue_ = nullptr;
  // Shut by stopCapture before its last barrier on the screen queue: a call queued by the producer
  // that runs after that calls nothing.
  const std::shared_ptr<std::atomic<bool>> gateClosed_;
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
