// The two roads' main loop on Windows: console control events in place of SIGINT and SIGTERM,
// standard input read by a thread of its own (a pipe's handle cannot be waited for), the same
// 2-second bound and the same statuses.
#include <windows.h>

#include <algorithm>
#include <array>
#include <atomic>

#include "base/dispatch.h"
#include "shell/lifecycle.h"
#include "shell/process.h"

namespace sharecap {

namespace {

// A manual-reset event that lives until the process ends: a task that outlives the loop may
// still set it.
HANDLE makeEvent() { return CreateEventW(nullptr, TRUE, FALSE, nullptr); }

// Set by the console's control handler once the capture's loop serves control events.
HANDLE controlEvent() {
  static const HANDLE event = makeEvent();
  return event;
}

// Tells the main loop and waits for it to end the process, so that the system does not end it
// first (it would, once a handler of CTRL_CLOSE_EVENT returns).
BOOL WINAPI onControl(DWORD /*event*/) {
  SetEvent(controlEvent());
  for (;;) Sleep(INFINITE);
}

// Launches `work` and returns an event that is set when it returns.
HANDLE launchFlagged(std::function<void()> work) {
  const HANDLE done = makeEvent();
  base::launchTask([work = std::move(work), done] {
    work();
    SetEvent(done);
  });
  return done;
}

// Reads standard input and discards it until its end: a read of 0 bytes (a pipe from a POSIX
// parent under wine) or a failure (ERROR_BROKEN_PIPE on Windows; a handle that was never open).
void drainInput() {
  const HANDLE input = GetStdHandle(STD_INPUT_HANDLE);
  std::array<char, 65536> discard;
  DWORD read = 0;
  while (ReadFile(input, discard.data(), static_cast<DWORD>(discard.size()), &read, nullptr) &&
         read > 0) {
  }
}

// The end handed over: an exit status (0 and up) or a signal negated, and the event that tells
// the main loop. Only the first one is kept.
std::atomic<int> handedOverEnd{0};
HANDLE endEvent() {
  static const HANDLE event = makeEvent();
  return event;
}

void handOver(int end) {
  static std::atomic<bool> handedOver{false};
  if (handedOver.exchange(true)) return;
  handedOverEnd = end;
  SetEvent(endEvent());
}

[[noreturn]] void endAsHandedOver() {
  const int end = handedOverEnd;
  if (end < 0) endBySignal(-end);
  endProcess(end);
}

// Waits until one of `events` is set, or `timeout`, and returns the first one that is (the lowest
// index wins when several are), or -1. The handed-over end comes before all of them.
int waitForFirst(std::initializer_list<HANDLE> events, DWORD timeout) {
  std::array<HANDLE, 4> all{endEvent()};
  std::copy(events.begin(), events.end(), all.begin() + 1);
  const DWORD ready =
      WaitForMultipleObjects(static_cast<DWORD>(events.size() + 1), all.data(), FALSE, timeout);
  if (ready == WAIT_OBJECT_0) endAsHandedOver();
  if (ready > WAIT_OBJECT_0 && ready <= WAIT_OBJECT_0 + events.size()) {
    return static_cast<int>(ready - WAIT_OBJECT_0 - 1);
  }
  return -1;
}

}  // namespace

void requestExit(int status) { handOver(status); }

void requestEndBySignal(int signal) { handOver(-signal); }

void awaitEnd() {
  for (;;) Sleep(INFINITE);
}

// A control event keeps the console's default action: the process ends at once.
void runListPath(std::function<void()> list) {
  // A task hands its end over before it returns, and the handed-over end is served first.
  waitForFirst({launchFlagged(std::move(list))}, INFINITE);
  endProcess(0);
}

void runCapturePath(std::function<void()> runCapture, std::function<void()> stop) {
  SetConsoleCtrlHandler(&onControl, TRUE);
  base::launchTask(std::move(runCapture));
  const HANDLE inputEnded = launchFlagged(&drainInput);
  if (waitForFirst({controlEvent(), inputEnded}, INFINITE) == 0) endProcess(0);
  // The input has ended: the stop runs, for kStopBound at most; a control event ends it sooner.
  const HANDLE stopped = launchFlagged(std::move(stop));
  waitForFirst({controlEvent(), stopped}, static_cast<DWORD>(kStopBound.count()));
  endProcess(0);
}

}  // namespace sharecap
