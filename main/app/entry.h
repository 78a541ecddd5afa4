#pragma once

#include "platform/capture_service.h"

namespace sharecap::app {

// Makes the capture service of an executable. Called at most once, when a command needs it,
// after start-up and on the main thread.
using ServiceMaker = platform::CaptureService& (*)();

// The whole program, the same for every executable: start-up, the command line, then the list or
// the capture road on the service that `makeService` gives. Never returns.
[[noreturn]] void runProgram(int argc, char** argv, ServiceMaker makeService);

}  // namespace sharecap::app
