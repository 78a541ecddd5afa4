/*
 * Runs a stream's producer on a thread of its own and ends it in a fixed order. startCapture
 * prepares the work in a task and starts the thread, whose samples and failure leave through
 * routes_. Halting sets a flag that nothing here clears, and wakes both kinds of sleep: the
 * condition variable serves sleepUntil, the eventfd serves poll.
 */
#include "platform/x11/producer_stream.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>

#include "base/dispatch.h"
#include "platform/x11/connection.h"

namespace sharecap::platform::x11 {

using Clock = std::chrono::steady_clock;

ProducerStream::ProducerStream(StreamDelegate& delegate)
    : routes_(*this, delegate), haltFd_(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

ProducerStream::~ProducerStream() {
  endProducer();
  if (haltFd_ >= 0) close(haltFd_);
}

// The order matters: without the halt first, the join could wait forever, and closing the routes
// last means the producer has finished delivering by then. After a stopCapture the destructor
// comes through here again and finds no thread to join.
void ProducerStream::endProducer() {
  halt();
  joinProducer();
  routes_.close();
}

void ProducerStream::joinProducer() {
  std::lock_guard lock(producerMutex_);
  if (!producer_.joinable()) return;
  // The producer holds no strong reference, so the last one is never dropped on it; detaching
  // is only a guard.
  if (producer_.get_id() == std::this_thread::get_id()) {
    producer_.detach();
  } else {
    producer_.join();
  }
}

std::optional<Error> ProducerStream::addStreamOutput(StreamOutput& output, StreamOutputType type,
                                                     base::SerialQueue& queue) {
  if (type == StreamOutputType::audio) {
    return makeError(ErrorCode::notSupported, "Sound capture is not available");
  }
  routes_.add(output, type, queue);
  return std::nullopt;
}

void ProducerStream::startCapture(CompletionHandler handler) {
  base::launchTask([self = shared_from_this(), handler = std::move(handler)] {
    auto prepared = self->prepare();
    if (auto* error = std::get_if<Error>(&prepared)) {
      handler(*error);
      return;
    }
    // Without a screen output the prepared work is dropped, and the start still reports success.
    if (self->routes_.has(StreamOutputType::screen)) {
      std::lock_guard lock(self->producerMutex_);
      // This thread belongs to the dispatch layer, so the producer inherits its signal mask.
      self->producer_ = std::thread(std::move(std::get<Producer>(prepared)));
    }
    handler(std::nullopt);
  });
}

void ProducerStream::stopCapture(CompletionHandler handler) {
  base::launchTask([self = shared_from_this(), handler = std::move(handler)] {
    self->endProducer();
    handler(std::nullopt);
  });
}

void ProducerStream::halt() {
  {
    std::lock_guard lock(haltMutex_);
    halted_ = true;
  }
  haltChanged_.notify_all();
  if (haltFd_ >= 0) {
    const std::uint64_t one = 1;
    // Nothing reads the eventfd, so it stays readable and each later poll returns at once.
    [[maybe_unused]] const auto written = write(haltFd_, &one, sizeof one);
  }
}

bool ProducerStream::sleepUntilReadable(Clock::time_point deadline, int fd) {
  // Without its eventfd the stream cannot be woken from poll; it waits as sleepUntil does.
  if (haltFd_ < 0) return sleepUntil(deadline);
  for (;;) {
    {
      std::lock_guard lock(haltMutex_);
      if (halted_) return false;
    }
    // Rounding up keeps a remainder of 0.3 ms from becoming a zero timeout that ends the wait
    // before the deadline.
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return true;
    pollfd fds[2] = {{fd, POLLIN, 0}, {haltFd_, POLLIN, 0}};
    const int ready = poll(fds, 2, static_cast<int>(std::min<std::int64_t>(left.count(), 1000)));
    if (ready > 0 && (fds[1].revents & POLLIN) != 0) return false;
    // Any event counts, errors and hang-ups too, so the caller gets to see a broken descriptor
    // instead of this loop spinning on it.
    if (ready > 0 && fds[0].revents != 0) return true;
  }
}

bool ProducerStream::sleepUntil(Clock::time_point deadline) {
  std::unique_lock lock(haltMutex_);
  // wait_until returns the predicate's value, so a halt gives false and a passed deadline gives
  // true.
  return !haltChanged_.wait_until(lock, deadline, [this] { return halted_; });
}

void ProducerStream::deliver(std::shared_ptr<const SampleBuffer> sample) {
  routes_.deliver(StreamOutputType::screen, std::move(sample));
}

// Called on the producer's own thread, so it halts but does not join; endProducer does that later.
void ProducerStream::fail(const Error& error) {
  halt();
  routes_.fail(error);
}

}  // namespace sharecap::platform::x11
