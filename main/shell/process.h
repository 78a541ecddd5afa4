#pragma once

#include <sys/types.h>

#include <mutex>
#include <string>
#include <vector>

namespace sharecap {

// Process-wide values, written once by startUp() on the main thread before any other thread
// exists, and only read afterwards.
extern pid_t parentPid;                     // the parent's process id, from getppid()
extern std::mutex& stdoutLock;              // held while one frame is written; never destroyed
extern std::vector<std::string> arguments;  // the argument vector; position 0 is the program

// Start-up, the same for both commands: standard output's text stream becomes fully buffered in a
// 1 MiB buffer of its own, then parentPid and arguments are set.
void startUp(int argc, char** argv);

// Ends the process with `status`. Every way the process ends goes through here. It flushes the
// buffered text stream and leaves at once, without running static destructors or exit handlers,
// since other threads may still be using those objects. When two threads call it at once, the
// first one ends the process and the other waits for that.
[[noreturn]] void endProcess(int status);

}  // namespace sharecap
