#include "platform/dispatch.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>

namespace sharecap::platform {

SerialQueue::SerialQueue(std::string label) : label_(std::move(label)), thread_([this] { run(); }) {}

SerialQueue::~SerialQueue() {
  {
    std::lock_guard lock(mutex_);
    closing_ = true;
    tasks_.clear();
  }
  wake_.notify_all();
  thread_.join();
}

void SerialQueue::async(Task task) {
  {
    std::lock_guard lock(mutex_);
    if (closing_) return;
    tasks_.push_back(std::move(task));
  }
  wake_.notify_one();
}

void SerialQueue::run() {
  for (;;) {
    Task task;
    {
      std::unique_lock lock(mutex_);
      wake_.wait(lock, [this] { return closing_ || !tasks_.empty(); });
      if (closing_) return;
      task = std::move(tasks_.front());
      tasks_.pop_front();
    }
    task();
  }
}

void Semaphore::signal() {
  {
    std::lock_guard lock(mutex_);
    ++count_;
  }
  changed_.notify_one();
}

void Semaphore::wait() {
  std::unique_lock lock(mutex_);
  changed_.wait(lock, [this] { return count_ > 0; });
  --count_;
}

bool Semaphore::waitUntil(std::chrono::steady_clock::time_point deadline) {
  std::unique_lock lock(mutex_);
  if (!changed_.wait_until(lock, deadline, [this] { return count_ > 0; })) return false;
  --count_;
  return true;
}

void launchTask(Task task) { std::thread(std::move(task)).detach(); }

void dispatchGlobal(Task task) { std::thread(std::move(task)).detach(); }

namespace {

// The main queue wakes on a pipe. A posted task writes a zero byte after queueing the task; a
// signal handler, which may not take locks, writes the signal's number instead. Both ends are
// made once and never closed.
constexpr int kMaxSignal = 64;

struct MainQueue {
  int readFd = -1;
  int writeFd = -1;
  std::mutex mutex;
  std::deque<Task> tasks;
  std::array<Task, kMaxSignal + 1> signalHandlers;  // written before the signal's disposition
};

MainQueue& mainQueue() {
  // Never destroyed: signal handlers and detached threads may use it until the process ends.
  static MainQueue* const queue = [] {
    auto* q = new MainQueue;
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) {
      std::perror("sharecap: main queue");
      std::_Exit(70);
    }
    q->readFd = fds[0];
    q->writeFd = fds[1];
    // A full pipe already holds a wake-up, so the write end never needs to block.
    fcntl(q->writeFd, F_SETFL, fcntl(q->writeFd, F_GETFL) | O_NONBLOCK);
    return q;
  }();
  return *queue;
}

std::atomic<int> signalPipeFd{-1};

void forwardSignal(int signal) {
  const int savedErrno = errno;
  const auto byte = static_cast<unsigned char>(signal);
  const int fd = signalPipeFd.load(std::memory_order_relaxed);
  if (fd >= 0) {
    [[maybe_unused]] auto written = write(fd, &byte, 1);
  }
  errno = savedErrno;
}

}  // namespace

void dispatchMainAsync(Task task) {
  MainQueue& queue = mainQueue();
  {
    std::lock_guard lock(queue.mutex);
    queue.tasks.push_back(std::move(task));
  }
  const unsigned char wake = 0;
  [[maybe_unused]] auto written = write(queue.writeFd, &wake, 1);
}

void dispatchMain() {
  MainQueue& queue = mainQueue();
  for (;;) {
    unsigned char bytes[64];
    const ssize_t n = read(queue.readFd, bytes, sizeof bytes);
    if (n <= 0) continue;  // EINTR; the pipe's write end is never closed
    for (ssize_t i = 0; i < n; ++i) {
      if (bytes[i] != 0 && bytes[i] <= kMaxSignal && queue.signalHandlers[bytes[i]]) {
        queue.signalHandlers[bytes[i]]();
      }
    }
    std::deque<Task> ready;
    {
      std::lock_guard lock(queue.mutex);
      ready.swap(queue.tasks);
    }
    for (Task& task : ready) task();
  }
}

void addSignalSource(int signal, Task handler) {
  if (signal <= 0 || signal > kMaxSignal) return;
  MainQueue& queue = mainQueue();
  queue.signalHandlers[signal] = std::move(handler);
  signalPipeFd.store(queue.writeFd, std::memory_order_relaxed);
  // A handler, not SIG_IGN: an ignored signal is discarded by the kernel and would never reach the
  // main queue. Whichever thread takes the signal only writes one byte.
  struct sigaction action = {};
  action.sa_handler = forwardSignal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  sigaction(signal, &action, nullptr);
}

}  // namespace sharecap::platform
