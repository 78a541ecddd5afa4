#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

namespace sharecap::platform {

using Task = std::function<void()>;

// A queue that runs its tasks one at a time, in order, on a thread of its own.
class SerialQueue {
 public:
  explicit SerialQueue(std::string label);
  ~SerialQueue();  // drops the tasks not yet started and waits for the running one
  SerialQueue(const SerialQueue&) = delete;
  SerialQueue& operator=(const SerialQueue&) = delete;

  const std::string& label() const { return label_; }
  void async(Task task);

 private:
  void run();

  std::string label_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<Task> tasks_;
  bool closing_ = false;
  std::thread thread_;
};

// A counting semaphore whose wait can be bounded by a deadline.
class Semaphore {
 public:
  explicit Semaphore(int count = 0) : count_(count) {}
  void signal();
  void wait();
  // Returns false when the deadline passed first.
  bool waitUntil(std::chrono::steady_clock::time_point deadline);

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  int count_;
};

// Runs `task` as a background task on a worker thread of its own. A background task may block
// while it waits for a completion handler; nothing waits for it to end. Like every thread this
// layer starts, and the threads those start in turn, it never takes SIGINT or SIGTERM.
void launchTask(Task task);

// Runs `task` on a worker of the global concurrent queue. Same threads as background tasks.
void dispatchGlobal(Task task);

// Blocks the calling background task until `start` has called the handler it was given, and returns
// the value handed to it. The handler may run on any thread, once.
template <typename T>
T awaitCompletion(const std::function<void(std::function<void(T)>)>& start) {
  struct State {
    std::mutex mutex;
    std::condition_variable done;
    std::optional<T> value;
  };
  auto state = std::make_shared<State>();
  start([state](T value) {
    std::lock_guard lock(state->mutex);
    state->value.emplace(std::move(value));
    state->done.notify_all();
  });
  std::unique_lock lock(state->mutex);
  state->done.wait(lock, [&] { return state->value.has_value(); });
  return std::move(*state->value);
}

// The main loop: the calling thread serves the main queue, on which signal sources run their
// handlers, for the rest of the process's life.
[[noreturn]] void dispatchMain();

// Has SIGINT or SIGTERM run `handler` on the main queue. Call it on the thread that then calls
// dispatchMain(). Threads that this layer starts never take these signals, so until a source is
// added for one, it keeps its default action wherever it is sent; afterwards it is the source's
// for the rest of the process's life. A library that starts threads of its own must be started
// from a thread of this layer (a background task or a queue), whose signal mask they inherit.
void addSignalSource(int signal, Task handler);

}  // namespace sharecap::platform
