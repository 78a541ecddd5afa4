#include "shell/process.h"

#include <fcntl.h>
#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstdlib>

namespace sharecap {

pid_t parentPid = 0;
// Allocated and never freed, so that no static destructor can pull it away from a writer.
std::mutex& stdoutLock = *new std::mutex;
std::vector<std::string> arguments;

namespace {

// Opens /dev/null on each of descriptors 0 to 2 that is closed. open() returns the lowest free
// number, so the loop fills the holes in order.
void keepStandardDescriptorsOpen() {
  for (int fd = 0; fd <= 2; ++fd) {
    if (fcntl(fd, F_GETFD) != -1) continue;
    const int opened = open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY);
    if (opened != fd && opened >= 0) close(opened);  // cannot happen: fd was the lowest free one
  }
}

// Set by the first thread that ends the process.
std::atomic<bool>& ending() {
  static std::atomic<bool> flag{false};
  return flag;
}

[[noreturn]] void waitForTheEnd() {
  for (;;) pause();
}

}  // namespace

sigset_t handledSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  return set;
}

void startUp(int argc, char** argv) {
  keepStandardDescriptorsOpen();
  const sigset_t signals = handledSignals();
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  // An ignored signal is dropped before it can be waited for, so a disposition inherited as
  // ignored is reset: blocked, the default action cannot happen before the main loop reads it.
  for (int signal : {SIGINT, SIGTERM}) std::signal(signal, SIG_DFL);
  std::setvbuf(stdout, nullptr, _IOFBF, 1 << 20);
  parentPid = getppid();
  arguments.assign(argv, argv + argc);
}

void endProcess(int status) {
  if (ending().exchange(true)) waitForTheEnd();  // another thread's exit takes this one along
  std::fflush(stdout);
  std::_Exit(status);
}

void endBySignal(int signal) {
  if (ending().exchange(true)) waitForTheEnd();
  std::signal(signal, SIG_DFL);
  sigset_t only;
  sigemptyset(&only);
  sigaddset(&only, signal);
  // Still blocked on every other thread, so the raised signal is this thread's to take.
  pthread_sigmask(SIG_UNBLOCK, &only, nullptr);
  std::raise(signal);
  std::_Exit(128 + signal);  // only if the default action somehow did not end the process
}

}  // namespace sharecap
