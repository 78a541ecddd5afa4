#include "shell/lifecycle.h"

#include <poll.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <csignal>
#include <memory>

#include "platform/dispatch.h"
#include "shell/process.h"

namespace sharecap {

using platform::Semaphore;

void runListPath(std::function<void()> list) {
  auto done = std::make_shared<Semaphore>();
  platform::launchTask([list = std::move(list), done] {
    list();
    done->signal();
  });
  done->wait();
  endProcess(0);
}

namespace {

enum class ReadResult { bytes, endOfInput };

ReadResult readSomeInput() {
  std::array<char, 65536> discard;
  for (;;) {
    const ssize_t n = read(STDIN_FILENO, discard.data(), discard.size());
    if (n > 0) return ReadResult::bytes;
    if (n == 0) return ReadResult::endOfInput;
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      // Inherited non-blocking input: sleep in poll until something arrives.
      pollfd fd{STDIN_FILENO, POLLIN, 0};
      poll(&fd, 1, -1);
      continue;
    }
    return ReadResult::endOfInput;  // EBADF, EIO...: nothing will ever arrive
  }
}

}  // namespace

void watchStdin(const std::function<void()>& stop) {
  while (readSomeInput() == ReadResult::bytes) {
  }
  auto stopped = std::make_shared<Semaphore>();
  platform::launchTask([stop, stopped] {
    stop();
    stopped->signal();
  });
  stopped->waitUntil(std::chrono::steady_clock::now() + kStopBound);
  endProcess(0);
}

void runCapturePath(std::function<void()> runCapture, std::function<void()> stop) {
  platform::launchTask(std::move(runCapture));
  platform::dispatchGlobal([stop = std::move(stop)] { watchStdin(stop); });
  for (int signal : {SIGINT, SIGTERM}) {
    platform::addSignalSource(signal, [] { endProcess(0); });
  }
  platform::dispatchMain();
}

}  // namespace sharecap
