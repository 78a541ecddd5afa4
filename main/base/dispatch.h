#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>

namespace sharecap::base {

using Task = std::function<void()>;

// A queue that runs its tasks one at a time, in order, on a thread of its own.
class SerialQueue {
 public:
  explicit SerialQueue(std::string label);
  // Drops the tasks not yet started and waits for the running one. A task must not destroy its
  // own queue.
  ~SerialQueue();
  SerialQueue(const SerialQueue&) = delete;
  SerialQueue& operator=(const SerialQueue&) = delete;

  const std::string& label() const { return label_; }
  // Queues `task`; once the queue is being destroyed, `task` is dropped instead.
  void async(Task task);

 private:
  void run(const std::stop_token& stop);

  std::string label_;
  std::mutex mutex_;
  std::condition_variable_any wake_;
  std::deque<Task> tasks_;
  std::jthread thread_;  // last: it starts once the members it uses exist
};

// Runs `task` as a background task on a thread of its own. A background task may block while it
// waits for a completion handler; nothing waits for it to end. Threads inherit the signal mask of
// the thread that starts them, so with SIGINT and SIGTERM blocked in main (the process shell does
// that first of all) no task, queue or library thread ever takes them.
void launchTask(Task task);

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

}  // namespace sharecap::base
