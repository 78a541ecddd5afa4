// Start-up and the exit on Windows. Windows has no signals: the console's control events take
// their place, and the main loop (lifecycle_win.cpp) serves them.
#include <windows.h>
// After windows.h.
#include <fcntl.h>
#include <io.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>

#include "base/process_tree.h"
#include "shell/process.h"

namespace sharecap {

pid_t parentPid = 0;
// Allocated and never freed, so that no static destructor can pull it away from a writer.
std::mutex& stdoutLock = *new std::mutex;
std::vector<std::string> arguments;

namespace {

// The exit status of a process that the console's default handler of a control event ended.
constexpr DWORD kControlExit = 0xC000013A;  // STATUS_CONTROL_C_EXIT

// Gives each standard handle that the parent left out the null device, and its C descriptor too,
// so that reads and writes there fail or end as on a closed stream instead of touching a handle
// that the process opens later.
void keepStandardHandlesOpen() {
  struct Stream {
    DWORD which;
    FILE* file;
    const char* mode;
  };
  for (const Stream& s :
       {Stream{STD_INPUT_HANDLE, stdin, "rb"}, Stream{STD_OUTPUT_HANDLE, stdout, "wb"},
        Stream{STD_ERROR_HANDLE, stderr, "wb"}}) {
    const HANDLE handle = GetStdHandle(s.which);
    if (handle != nullptr && handle != INVALID_HANDLE_VALUE) continue;
    if (std::freopen("NUL", s.mode, s.file) == nullptr) continue;
    SetStdHandle(s.which, reinterpret_cast<HANDLE>(_get_osfhandle(_fileno(s.file))));
  }
}

// Set by the first thread that ends the process.
std::atomic<bool>& ending() {
  static std::atomic<bool> flag{false};
  return flag;
}

[[noreturn]] void waitForTheEnd() {
  for (;;) Sleep(INFINITE);
}

}  // namespace

void startUp(int argc, char** argv) {
  keepStandardHandlesOpen();
  // Frames are bytes, and every text ends its lines with a line feed alone, as on POSIX.
  for (FILE* stream : {stdin, stdout, stderr}) _setmode(_fileno(stream), _O_BINARY);
  std::setvbuf(stdout, nullptr, _IOFBF, 1 << 20);
  // Each text on standard error reaches the parent when it is written ("STARTED" above all), as
  // C's unbuffered standard error gives it on POSIX; the C runtime here buffers it in a pipe.
  std::setvbuf(stderr, nullptr, _IONBF, 0);
  parentPid = base::parentOfThisProcess();
  arguments.assign(argv, argv + argc);
}

void endProcess(int status) {
  if (ending().exchange(true)) waitForTheEnd();  // another thread's exit takes this one along
  std::fflush(stdout);
  // At once, also for a thread blocked in a write to a full pipe, and without the C runtime's
  // clean-up, which could wait for a lock that an ended thread held.
  TerminateProcess(GetCurrentProcess(), static_cast<UINT>(status));
  waitForTheEnd();
}

// The end that the console's default handler gives a process on a control event; `signal` is the
// POSIX name of what came, which Windows does not tell apart.
void endBySignal(int /*signal*/) {
  if (ending().exchange(true)) waitForTheEnd();
  TerminateProcess(GetCurrentProcess(), kControlExit);
  waitForTheEnd();
}

}  // namespace sharecap
