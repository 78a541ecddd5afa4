// sharecap on macOS's ScreenCaptureKit. Built elsewhere on the test SDK, it is sharecap-mac-sim.
#include "app/entry.h"
#include "platform/mac/screen_capture_kit_service.h"

int main(int argc, char** argv) {
  sharecap::app::runProgram(argc, argv, &sharecap::platform::mac::screenCaptureKitService);
}
