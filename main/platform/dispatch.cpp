#include "platform/dispatch.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>

namespace sharecap::platform {

namespace {

// The signals that signal sources take on the main thread. Every other thread of the process is
// started with them blocked, so the kernel can deliver them only to the main thread: with its
// default action until a source is added, and to the source's signalfd afterwards. No handler runs
// in signal context, and no worker can swallow a signal inside a restarted system call.
sigset_t sourceSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  return set;
}

// The main queue wakes on a pipe: a posted task writes one byte after queueing itself. Signals
// arrive on a signalfd. Both are made once and never closed.
constexpr int kMaxSignal = 64;

struct MainQueue {
  int wakeRead = -1;
  int wakeWrite = -1;
  int signalFd = -1;
  sigset_t signals{};
  std::mutex mutex;
  std::deque<Task> tasks;
  std::array<Task, kMaxSignal + 1> signalHandlers;  // main thread only
};

MainQueue& mainQueue() {
  // Never destroyed: detached threads may post to it until the process ends.
  static MainQueue* const queue = [] {
    auto* q = new MainQueue;
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) {
      std::perror("sharecap: main queue");
      std::_Exit(70);
    }
    q->wakeRead = fds[0];
    q->wakeWrite = fds[1];
    // A full pipe already holds a wake-up, so the write end never needs to block.
    fcntl(q->wakeWrite, F_SETFL, fcntl(q->wakeWrite, F_GETFL) | O_NONBLOCK);
    sigemptyset(&q->signals);
    return q;
  }();
  return *queue;
}

// Starts a thread that cannot take the signal sources' signals.
std::thread startWorker(Task task) {
  const sigset_t blocked = sourceSignals();
  sigset_t previous;
  pthread_sigmask(SIG_BLOCK, &blocked, &previous);
  std::thread thread(std::move(task));
  pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  return thread;
}

void drain(int fd) {
  unsigned char bytes[256];
  while (read(fd, bytes, sizeof bytes) < 0 && errno == EINTR) {
  }
}

}  // namespace

SerialQueue::SerialQueue(std::string label)
    : label_(std::move(label)), thread_(startWorker([this] { run(); })) {}

SerialQueue::~SerialQueue() {
  std::deque<Task> dropped;
  {
    std::lock_guard lock(mutex_);
    closing_ = true;
    dropped.swap(tasks_);
  }
  wake_.notify_all();
  thread_.join();
  // Destroyed outside the lock: a task's captures may post to this queue as they go.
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
  // Notified under the lock: a waiter that wakes may destroy the semaphore as soon as it returns.
  std::lock_guard lock(mutex_);
  ++count_;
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

void launchTask(Task task) { startWorker(std::move(task)).detach(); }

void dispatchGlobal(Task task) { startWorker(std::move(task)).detach(); }

void dispatchMainAsync(Task task) {
  MainQueue& queue = mainQueue();
  {
    std::lock_guard lock(queue.mutex);
    queue.tasks.push_back(std::move(task));
  }
  const unsigned char wake = 0;
  [[maybe_unused]] auto written = write(queue.wakeWrite, &wake, 1);
}

void dispatchMain() {
  MainQueue& queue = mainQueue();
  for (;;) {
    pollfd fds[2] = {{queue.wakeRead, POLLIN, 0}, {queue.signalFd, POLLIN, 0}};
    const nfds_t count = queue.signalFd >= 0 ? 2 : 1;
    if (poll(fds, count, -1) < 0) continue;  // EINTR
    if (count == 2 && (fds[1].revents & POLLIN)) {
      signalfd_siginfo info;
      if (read(queue.signalFd, &info, sizeof info) == static_cast<ssize_t>(sizeof info) &&
          info.ssi_signo <= kMaxSignal && queue.signalHandlers[info.ssi_signo]) {
        queue.signalHandlers[info.ssi_signo]();
      }
    }
    if (fds[0].revents & POLLIN) {
      drain(queue.wakeRead);
      std::deque<Task> ready;
      {
        std::lock_guard lock(queue.mutex);
        ready.swap(queue.tasks);
      }
      for (Task& task : ready) task();
    }
  }
}

void addSignalSource(int signal, Task handler) {
  const sigset_t allowed = sourceSignals();
  if (signal <= 0 || signal > kMaxSignal || !sigismember(&allowed, signal)) std::abort();
  MainQueue& queue = mainQueue();
  queue.signalHandlers[signal] = std::move(handler);
  sigaddset(&queue.signals, signal);
  // Blocked on this thread, and so on every thread: from now on it only reaches the signalfd.
  pthread_sigmask(SIG_BLOCK, &queue.signals, nullptr);
  queue.signalFd = signalfd(queue.signalFd, &queue.signals, SFD_CLOEXEC);
}

}  // namespace sharecap::platform
