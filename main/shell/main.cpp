// The sharecap entry point, shared by every executable; the backend linked in supplies the
// capture service.
#include "capture/sharer.h"
#include "discovery/listing.h"
#include "platform/capture_service.h"
#include "shell/command_line.h"
#include "shell/lifecycle.h"
#include "shell/process.h"

int main(int argc, char** argv) {
  using namespace sharecap;
  startUp(argc, argv);
  const CommandChoice choice = chooseCommand(arguments);
  switch (choice.command) {
    case Command::usage:
      failUsage();
    case Command::list: {
      platform::CaptureService& service = platform::captureService();
      runListPath([&service] { discovery::list(service); });
    }
    case Command::capture: {
      capture::sharer = new capture::Sharer(platform::captureService());
      const CaptureRequest request = choice.capture;
      runCapturePath([request] { capture::runCapture(request.id, request.fps, request.maxWidth); },
                     [] { capture::sharer->stop(); });
    }
  }
}
