#pragma once

#include <signal.h>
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

#ifndef _WIN32  // Windows has console control events instead (lifecycle_win.cpp)
// SIGINT and SIGTERM: the signals that the main loop serves.
sigset_t handledSignals();
#endif

// Start-up, the same for both commands, before anything else runs:
// 1. Descriptors 0 to 2 that the parent left closed are opened on /dev/null, so that no
//    descriptor the process makes later can take their place (a closed standard input then reads
//    as ended at once).
// 2. SIGINT and SIGTERM are blocked and get their default disposition, so every thread started
//    from now on (ours or a library's) inherits the mask and the signals reach only the main
//    loop, through the one thread that waits for them.
// 3. Standard output's text stream becomes fully buffered in a 1 MiB buffer of its own; then
//    parentPid and arguments are set.
void startUp(int argc, char** argv);

// Ends the process with `status`. Every way the process ends goes through here or endBySignal().
// The main thread calls them: its loop (lifecycle.h), to which every other thread hands its end
// over, or the command line's own answers before the loop. It flushes the buffered text stream
// and leaves at once, without running static destructors or exit handlers, since other threads
// may still be using those objects. When two threads end the process at once (a hand-over that
// found no pipe), the first one wins and the other waits for the end.
[[noreturn]] void endProcess(int status);

// Ends the process by `signal`'s default action, as if it had never been blocked.
[[noreturn]] void endBySignal(int signal);

}  // namespace sharecap
