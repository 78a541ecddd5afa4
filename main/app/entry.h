#pragma once

#include "platform/capture_service.h"

namespace sharecap::app {

// Makes the capture service of an executable. Called at most once, when a command needs it,
// after start-up and on the main thread.
using ServiceMaker = platform::CaptureService& (*)();

// Runs when a capture has stopped because standard input ended, right before the process ends:
// a backend closes what it holds open in other programs (a permission dialog still waiting for
// the user, say) so that they see a clean end. It must return within about a second.
using ExitPreparation = void (*)();

// The whole program, the same for every executable: start-up, the command line, then the list or
// the capture road on the service that `makeService` gives. Never returns.
[[noreturn]] void runProgram(int argc, char** argv, ServiceMaker makeService,
                             ExitPreparation prepareForExit = nullptr);

}  // namespace sharecap::app
