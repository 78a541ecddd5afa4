#include "platform/dispatch.h"

#include <pthread.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <csignal>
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

// The main queue's state. It only ever runs signal handlers, which arrive on a signalfd; it is
// touched by the main thread alone.
constexpr int kMaxSignal = 64;

struct MainQueue {
  int signalFd = -1;
  sigset_t signals{};
  std::array<Task, kMaxSignal + 1> signalHandlers;
};

MainQueue& mainQueue() {
  // Never destroyed: the main loop uses it until the process ends.
  static MainQueue* const queue = [] {
    auto* q = new MainQueue;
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

void dispatchMain() {
  MainQueue& queue = mainQueue();
  for (;;) {
    if (queue.signalFd < 0) {
      pause();  // no source to serve
      continue;
    }
    signalfd_siginfo info;
    if (read(queue.signalFd, &info, sizeof info) != static_cast<ssize_t>(sizeof info)) continue;
    if (info.ssi_signo <= kMaxSignal && queue.signalHandlers[info.ssi_signo]) {
      queue.signalHandlers[info.ssi_signo]();
    }
  }
}

void addSignalSource(int signal, Task handler) {
  const sigset_t allowed = sourceSignals();
  if (signal <= 0 || signal > kMaxSignal || !sigismember(&allowed, signal)) std::abort();
  MainQueue& queue = mainQueue();
  sigset_t signals = queue.signals;
  sigaddset(&signals, signal);
  const int fd = signalfd(queue.signalFd, &signals, SFD_CLOEXEC);
  // Without a signalfd the signal keeps its default action rather than being blocked for good.
  if (fd < 0) return;
  queue.signalFd = fd;
  queue.signals = signals;
  queue.signalHandlers[signal] = std::move(handler);
  // Blocked on this thread, and so on every thread: from now on it only reaches the signalfd.
  pthread_sigmask(SIG_BLOCK, &queue.signals, nullptr);
}

}  // namespace sharecap::platform
