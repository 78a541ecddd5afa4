/*
 * Picks one command from the command line and calls the service maker only for list and capture,
 * so usage, version and help run without a capture service.
 */
#include "app/entry.h"

#include "capture/sharer.h"
#include "discovery/listing.h"
#include "shell/command_line.h"
#include "shell/lifecycle.h"
#include "shell/process.h"

namespace sharecap::app {

void runProgram(int argc, char** argv, ServiceMaker makeService, ExitPreparation prepareForExit) {
  startUp(argc, argv);
  const CommandChoice choice = chooseCommand(arguments);
  switch (choice.command) {
    // No case has a break, so a call that returned would run on into the code below it.
    case Command::usage:
      failUsage();
    case Command::version:
      printVersion();
    case Command::help:
      printHelp();
    case Command::list: {
      runListPath([makeService] { discovery::list(makeService()); });
    }
    case Command::capture: {
      // Set before runCapturePath, because the exit step below dereferences this pointer without a
      // null check.
      capture::sharer = new capture::Sharer(makeService());
      const CaptureRequest request = choice.capture;
      runCapturePath([request] { capture::runCapture(request.id, request.fps, request.maxWidth); },
                     [prepareForExit] {
                       capture::sharer->stop();
                       // Null in executables that pass no preparation, such as the simulated one.
                       if (prepareForExit != nullptr) prepareForExit();
                     });
    }
  }
  failUsage();  // not reached: every road above ends the process
}

}  // namespace sharecap::app
