#include "shell/lifecycle.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <array>
#include <atomic>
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

// A pipe whose read end the main loop polls and whose write end any thread writes; both ends
// close on exec, and the read end does not block. The plain POSIX calls, which every system the
// program runs on has (Linux's signalfd and eventfd are its alone).
struct Pipe {
  Pipe() : Pipe(make()) {}
  Descriptor read;
  Descriptor write;

 private:
  explicit Pipe(std::array<int, 2> fds) : read(fds[0]), write(fds[1]) {}
  static std::array<int, 2> make() {
    std::array<int, 2> fds{-1, -1};
    if (pipe(fds.data()) != 0) return fds;
    for (int fd : fds) fcntl(fd, F_SETFD, FD_CLOEXEC);
    fcntl(fds[0], F_SETFL, fcntl(fds[0], F_GETFL) | O_NONBLOCK);
    return fds;
  }
};

// The signals that start-up blocks, each one written as a byte to a pipe by a thread that waits
// for them; the main loop polls the pipe. The thread and the pipe last until the process ends.
int signalDescriptor() {
  static const Pipe* const signals = [] {
    const Pipe* made = new Pipe;
    base::launchTask([fd = made->write.get()] {
      const sigset_t handled = handledSignals();
      for (;;) {
        int signal = 0;
        if (sigwait(&handled, &signal) != 0) continue;
        const auto byte = static_cast<unsigned char>(signal);
        while (write(fd, &byte, 1) < 0 && errno == EINTR) {
        }
      }
    });
    return made;
  }();
  return signals->read.get();
}

// The next signal that the waiting thread passed on, if any.
std::optional<int> takeSignal(int fd) {
  unsigned char signal = 0;
  for (;;) {
    const ssize_t n = read(fd, &signal, 1);
    if (n == 1) return static_cast<int>(signal);
    if (n < 0 && errno == EINTR) continue;
    return std::nullopt;
  }
}

// A handled signal that is pending already, taken: one that came before the main loop started.
std::optional<int> takePendingSignal() {
  sigset_t pending;
  sigemptyset(&pending);
  if (sigpending(&pending) != 0) return std::nullopt;
  for (int signal : {SIGINT, SIGTERM}) {
    if (sigismember(&pending, signal) != 1) continue;
    sigset_t only;
    sigemptyset(&only);
    sigaddset(&only, signal);
    int taken = 0;
    if (sigwait(&only, &taken) == 0) return taken;
  }
  return std::nullopt;
}

// The end handed over, as one int on a pipe that the main loop polls: an exit status (0 and up),
// or a signal negated. Only the first one is written; the pipe lasts until the process ends.
const Pipe& handedOverEnds() {
  static const Pipe* const ends = new Pipe;
  return *ends;
}

void handOver(int end) {
  static std::atomic<bool> handedOver{false};
  if (handedOver.exchange(true)) return;
  for (;;) {
    if (write(handedOverEnds().write.get(), &end, sizeof end) == sizeof end) return;
    if (errno != EINTR) break;
  }
  // No pipe (descriptors ran out at its making): nobody else could end the process.
  if (end < 0) endBySignal(-end);
  endProcess(end);
}

// Ends the process as handed over, if an end has been.
void endIfHandedOver() {
  int end = 0;
  if (read(handedOverEnds().read.get(), &end, sizeof end) != sizeof end) return;
  if (end < 0) endBySignal(-end);
  endProcess(end);
}

// Set by a background task when it is done; the main loop polls it.
class DoneFlag {
 public:
  int fd() const { return pipe_.read.get(); }
  void set() const {
    const unsigned char one = 1;
    [[maybe_unused]] const auto written = write(pipe_.write.get(), &one, 1);
  }

 private:
  Pipe pipe_;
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

void requestExit(int status) { handOver(status); }

void requestEndBySignal(int signal) { handOver(-signal); }

void awaitEnd() {
  for (;;) pause();
}

void runListPath(std::function<void()> list) {
  if (const auto early = takePendingSignal()) endBySignal(*early);
  const int signals = signalDescriptor();
  const int ends = handedOverEnds().read.get();
  const DoneFlag& done = launchFlagged(std::move(list));
  std::array<pollfd, 3> fds{{{ends, POLLIN, 0}, {signals, POLLIN, 0}, {done.fd(), POLLIN, 0}}};
  for (;;) {
    if (poll(fds.data(), fds.size(), -1) < 0) continue;
    // First, since a task hands its end over before it returns.
    endIfHandedOver();
    if (const auto signal = takeSignal(signals)) endBySignal(*signal);
    if (fds[2].revents != 0) endProcess(0);
  }
}

void runCapturePath(std::function<void()> runCapture, std::function<void()> stop) {
  // A signal that came before the handlers are in place keeps its default action.
  if (const auto early = takePendingSignal()) endBySignal(*early);
  const int signals = signalDescriptor();
  const int ends = handedOverEnds().read.get();
  base::launchTask(std::move(runCapture));

  const DoneFlag* stopped = nullptr;
  Clock::time_point deadline{};
  for (;;) {
    std::array<pollfd, 3> fds{{{ends, POLLIN, 0}, {signals, POLLIN, 0}, {-1, POLLIN, 0}}};
    // Until the input ends, the last slot watches it; then it watches the stop.
    fds[2].fd = stopped ? stopped->fd() : STDIN_FILENO;
    const int timeout = stopped ? millisecondsUntil(deadline) : -1;
    const int ready = poll(fds.data(), fds.size(), timeout);
    if (ready < 0) continue;  // EINTR
    endIfHandedOver();
    if (takeSignal(signals)) endProcess(0);
    if (stopped) {
      if (fds[2].revents != 0 || Clock::now() >= deadline) endProcess(0);
      continue;
    }
    if (fds[2].revents != 0 && drainInput() == InputState::ended) {
      stopped = &launchFlagged(stop);
      deadline = Clock::now() + kStopBound;
    }
  }
}

}  // namespace sharecap
