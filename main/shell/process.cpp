#include "shell/process.h"

#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>

namespace sharecap {

pid_t parentPid = 0;
// Allocated and never freed, so that no static destructor can pull it away from a writer.
std::mutex& stdoutLock = *new std::mutex;
std::vector<std::string> arguments;

void startUp(int argc, char** argv) {
  std::setvbuf(stdout, nullptr, _IOFBF, 1 << 20);
  parentPid = getppid();
  arguments.assign(argv, argv + argc);
}

void endProcess(int status) {
  static std::atomic<bool> ending{false};
  if (ending.exchange(true)) {
    // Another thread is already ending the process; its exit takes this thread with it.
    for (;;) pause();
  }
  std::fflush(stdout);
  std::_Exit(status);
}

}  // namespace sharecap
