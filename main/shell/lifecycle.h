#pragma once

#include <chrono>
#include <functional>

namespace sharecap {

// How long a graceful stop may take after standard input has ended.
inline constexpr std::chrono::milliseconds kStopBound{2000};

// The list road: runs `list` as a background task while the main thread waits for it, then ends
// the process with status 0. No signal is handled and standard input is not read.
[[noreturn]] void runListPath(std::function<void()> list);

// The capture road, once the Sharer exists: launches `runCapture` as a background task, watches
// standard input on a worker, has SIGINT and SIGTERM end the process with status 0 on the main
// queue, and gives the main thread to the main queue. `stop` runs when standard input ends.
[[noreturn]] void runCapturePath(std::function<void()> runCapture, std::function<void()> stop);

// Reads standard input until it ends, discarding every byte, then runs `stop` as a background task
// and ends the process with status 0 when it returns or after kStopBound, whichever comes first.
// A read that fails for good counts as the end of the input.
[[noreturn]] void watchStdin(const std::function<void()>& stop);

}  // namespace sharecap
