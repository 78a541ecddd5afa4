#include "shell/lifecycle.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <optional>

#include "base/dispatch.h"
#include "shell/process.h"

namespace sharecap {

namespace {

using Clock = std::chrono::steady_clock;

// A descriptor that the process made, closed with its owner. Start-up keeps 0 to 2 open, so a new
// descriptor is never one of those.
class Descriptor {
 public:
  explicit Descriptor(int fd) : fd_(fd) {}
  ~Descriptor() {
    if (fd_ >= 0) close(fd_);
  }
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

// The signals that start-up blocks, read from a signalfd by the main loop.
Descriptor signalDescriptor() {
  const sigset_t signals = handledSignals();
  return Descriptor(signalfd(-1, &signals, SFD_CLOEXEC | SFD_NONBLOCK));
}

// The next pending signal, if any.
std::optional<int> takeSignal(int fd) {
  signalfd_siginfo info;
  for (;;) {
    const ssize_t n = read(fd, &info, sizeof info);
    if (n == static_cast<ssize_t>(sizeof info)) return static_cast<int>(info.ssi_signo);
    if (n < 0 && errno == EINTR) continue;
    return std::nullopt;
  }
}

// Set by a background task when it is done; the main loop polls it.
class DoneFlag {
 public:
  DoneFlag() : fd_(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}
  int fd() const { return fd_.get(); }
  void set() const {
    const std::uint64_t one = 1;
    [[maybe_unused]] const auto written = write(fd_.get(), &one, sizeof one);
  }

 private:
  Descriptor fd_;
};

// Launches `work` and sets the flag when it returns. The flag lives until the process ends: a
// task that outlives the loop may still set it.
const DoneFlag& launchFlagged(std::function<void()> work) {
  const DoneFlag* flag = new DoneFlag;
  base::launchTask([work = std::move(work), flag] {
    work();
    flag->set();
  });
  return *flag;
}

int millisecondsUntil(Clock::time_point deadline) {
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return static_cast<int>(std::clamp<long long>(left, 0, 60'000));
}

enum class InputState { open, ended };

// Reads what standard input has and discards it. A read that fails for good counts as its end.
InputState drainInput() {
  std::array<char, 65536> discard;
  for (;;) {
    const ssize_t n = read(STDIN_FILENO, discard.data(), discard.size());
    if (n > 0) return InputState::open;
    if (n == 0) return InputState::ended;
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return InputState::open;
    return InputState::ended;  // EBADF, EIO...: nothing will ever arrive
  }
}

}  // namespace

void runListPath(std::function<void()> list) {
  const Descriptor signals = signalDescriptor();
  const DoneFlag& done = launchFlagged(std::move(list));
  std::array<pollfd, 2> fds{{{signals.get(), POLLIN, 0}, {done.fd(), POLLIN, 0}}};
  for (;;) {
    if (poll(fds.data(), fds.size(), -1) < 0) continue;
    if (const auto signal = takeSignal(signals.get())) endBySignal(*signal);
    if (fds[1].revents != 0) endProcess(0);
  }
}

void runCapturePath(std::function<void()> runCapture, std::function<void()> stop) {
  const Descriptor signals = signalDescriptor();
  base::launchTask(std::move(runCapture));
  // The handlers are in place from here on; a signal that came earlier keeps its default action.
  if (const auto early = takeSignal(signals.get())) endBySignal(*early);

  const DoneFlag* stopped = nullptr;
  Clock::time_point deadline{};
  for (;;) {
    std::array<pollfd, 2> fds{{{signals.get(), POLLIN, 0}, {-1, POLLIN, 0}}};
    // Until the input ends, the second slot watches it; then it watches the stop.
    fds[1].fd = stopped ? stopped->fd() : STDIN_FILENO;
    const int timeout = stopped ? millisecondsUntil(deadline) : -1;
    const int ready = poll(fds.data(), fds.size(), timeout);
    if (ready < 0) continue;  // EINTR
    if (takeSignal(signals.get())) endProcess(0);
    if (stopped) {
      if (fds[1].revents != 0 || Clock::now() >= deadline) endProcess(0);
      continue;
    }
    if (fds[1].revents != 0 && drainInput() == InputState::ended) {
      stopped = &launchFlagged(stop);
      deadline = Clock::now() + kStopBound;
    }
  }
}

}  // namespace sharecap
