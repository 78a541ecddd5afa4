#pragma once

#include <chrono>
#include <functional>

namespace sharecap {

// How long a graceful stop may take after standard input has ended.
inline constexpr std::chrono::milliseconds kStopBound{2000};

// The end of the process, handed to the main loop of runListPath or runCapturePath, which alone
// ends the process. Any thread but the main one may hand an end over, at any time after start-up;
// the call returns at once. The first end handed over wins and later ones are dropped, so a
// second failure can change neither the status nor the way the process ends. The loop serves a
// handed-over end before a signal, the end of a task or the stop's bound.
void requestExit(int status);         // exit with `status` (endProcess)
void requestEndBySignal(int signal);  // end by `signal`'s default action (endBySignal)

// The calling thread waits for the end, which the main loop makes: for a task or a callback that
// has handed the end over and must not go on.
[[noreturn]] void awaitEnd();

// The list road: runs `list` as a background task and ends the process with status 0 when it
// returns, unless it handed another end over. Meanwhile the main thread serves SIGINT and SIGTERM
// with their default action (the process ends by the signal); standard input is not read.
[[noreturn]] void runListPath(std::function<void()> list);

// The capture road, once the Sharer exists: launches `runCapture` as a background task, and the
// main thread then runs the one loop of the process. SIGINT and SIGTERM end the process with status
// 0 at once. Bytes on standard input are discarded; its end (or a read that fails for good) runs
// `stop` as a background task, and the process ends with status 0 when it returns or kStopBound
// after the end of the input, whichever comes first. A signal that arrived before this call keeps
// its default action.
[[noreturn]] void runCapturePath(std::function<void()> runCapture, std::function<void()> stop);

}  // namespace sharecap
