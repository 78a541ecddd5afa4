#include "base/dispatch.h"

namespace sharecap::base {

SerialQueue::SerialQueue(std::string label)
    : label_(std::move(label)), thread_([this](std::stop_token stop) { run(stop); }) {}

SerialQueue::~SerialQueue() {
  std::deque<Task> dropped;
  {
    std::lock_guard lock(mutex_);
    dropped.swap(tasks_);
    thread_.request_stop();
  }
  thread_.join();
  // Destroyed outside the lock and after the worker is gone: a task's captures may post to this
  // queue as they go, and may hold the last reference to whatever feeds it.
}

void SerialQueue::async(Task task) {
  {
    std::lock_guard lock(mutex_);
    if (thread_.get_stop_token().stop_requested()) return;
    tasks_.push_back(std::move(task));
  }
  wake_.notify_one();
}

void SerialQueue::run(const std::stop_token& stop) {
  for (;;) {
    Task task;
    {
      std::unique_lock lock(mutex_);
      if (!wake_.wait(lock, stop, [this] { return !tasks_.empty(); })) return;
      task = std::move(tasks_.front());
      tasks_.pop_front();
    }
    task();
  }
}

void launchTask(Task task) { std::thread(std::move(task)).detach(); }

}  // namespace sharecap::base
