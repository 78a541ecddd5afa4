// sharecap.exe: the program on the Windows desktop. Pictures come from the Windows backend
// (Windows.Graphics.Capture, desktop duplication or GDI), sound from the audio engine's loopback
// (WASAPI) beside them.
#include "app/entry.h"
#include "app/system_audio.h"
#include "platform/win/gpu_capture.h"
#include "platform/win/wasapi_audio_source.h"
#include "platform/win/win_service.h"

namespace {

namespace platform = sharecap::platform;

platform::CaptureService& desktopService() {
  // Made once, when a command first needs it, and never destroyed: streams and their threads may
  // still use it while the process exits.
  static platform::CaptureService* const service = [] {
    auto* gpu = platform::win::systemGpuCapture().release();
    auto* pictures = new platform::win::WinService(*gpu);
    return new sharecap::app::SystemAudioService(*pictures, &platform::win::connectSystemSound);
  }();
  return *service;
}

}  // namespace

int main(int argc, char** argv) { sharecap::app::runProgram(argc, argv, &desktopService); }
