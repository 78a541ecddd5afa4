// sharecap: the program on the X11 capture service of the display named by DISPLAY.
#include "app/entry.h"
#include "platform/x11/x11_service.h"

namespace {

sharecap::platform::CaptureService& desktopService() {
  // Made once, when a command first needs it, and never destroyed: streams and their threads may
  // still use it while the process exits.
  static sharecap::platform::CaptureService* const service =
      new sharecap::platform::x11::X11Service();
  return *service;
}

}  // namespace

int main(int argc, char** argv) { sharecap::app::runProgram(argc, argv, &desktopService); }
