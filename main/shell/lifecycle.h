#pragma once

#include <chrono>
#include <functional>

namespace sharecap {

// How long a graceful stop may take after standard input has ended.
inline constexpr std::chrono::milliseconds kStopBound{2000};

// The list road: runs `list` as a background task and ends the process with status 0 when it
// returns. Meanwhile the main thread serves SIGINT and SIGTERM with their default action (the
// process ends by the signal); standard input is not read.
[[noreturn]] void runListPath(std::function<void()> list);

// The capture road, once the Sharer exists: launches `runCapture` as a background task, and the
// main thread then runs the one loop of the process. SIGINT and SIGTERM end the process with status
// 0 at once. Bytes on standard input are discarded; its end (or a read that fails for good) runs
// `stop` as a background task, and the process ends with status 0 when it returns or kStopBound
// after the end of the input, whichever comes first. A signal that arrived before this call keeps
// its default action.
[[noreturn]] void runCapturePath(std::function<void()> runCapture, std::function<void()> stop);

}  // namespace sharecap
