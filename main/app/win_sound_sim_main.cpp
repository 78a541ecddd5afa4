// sharecap-win-sound-sim: the simulated service's pictures with the system's sound from the
// Windows audio engine, for the tests of that sound (under wine, on the capture endpoint that
// SHARECAP_TEST_SOUND_ENDPOINT=capture picks).
#include "app/entry.h"
#include "app/system_audio.h"
#include "platform/sim/environment_service.h"
#include "platform/win/wasapi_audio_source.h"

namespace {

sharecap::platform::CaptureService& soundService() {
  // Made once and never destroyed, as the program's every service.
  static sharecap::platform::CaptureService* const service = new sharecap::app::SystemAudioService(
      sharecap::platform::sim::environmentService(), &sharecap::platform::win::connectSystemSound);
  return *service;
}

}  // namespace

int main(int argc, char** argv) { sharecap::app::runProgram(argc, argv, &soundService); }
