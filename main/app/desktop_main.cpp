// sharecap: the program on the desktop it runs in. In a Wayland session displays come through the
// desktop portal (and windows from XWayland's X display, when there is one); elsewhere everything
// comes from the X11 display named by DISPLAY. SHARECAP_BACKEND=x11 or =portal picks one instead.
// Sound comes from the sound server (PulseAudio or PipeWire's pulse server) in either case.
#include <cstdlib>
#include <string_view>

#include "app/entry.h"
#include "app/system_audio.h"
#include "platform/portal/portal_service.h"
#include "platform/pulse/pulse_audio_source.h"
#include "platform/x11/x11_service.h"

namespace {

namespace platform = sharecap::platform;

bool isSet(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr && *value != '\0';
}

bool usePortal() {
  const char* chosen = std::getenv("SHARECAP_BACKEND");
  if (chosen != nullptr && std::string_view(chosen) == "portal") return true;
  if (chosen != nullptr && std::string_view(chosen) == "x11") return false;
  const char* session = std::getenv("XDG_SESSION_TYPE");
  return isSet("WAYLAND_DISPLAY") && session != nullptr && std::string_view(session) == "wayland";
}

platform::CaptureService& pictureService() {
  // Made once, when a command first needs it, and never destroyed: streams and their threads may
  // still use it while the process exits.
  static platform::CaptureService* const service = []() -> platform::CaptureService* {
    if (!usePortal()) return new platform::x11::X11Service();
    platform::CaptureService* windows =
        isSet("DISPLAY") ? new platform::x11::X11Service() : nullptr;
    return new platform::portal::PortalService(
        platform::portal::RestoreTokenStore(platform::portal::RestoreTokenStore::defaultFolder(
            std::getenv("XDG_STATE_HOME"), std::getenv("HOME"))),
        windows);
  }();
  return *service;
}

platform::CaptureService& desktopService() {
  static platform::CaptureService* const service =
      new sharecap::app::SystemAudioService(pictureService(), &platform::pulse::connectSoundServer);
  return *service;
}

// Runs only after a capture, when the service exists.
void closePortalSessions() {
  if (auto* portal = dynamic_cast<platform::portal::PortalService*>(&pictureService())) {
    portal->closeSessions();
  }
}

}  // namespace

int main(int argc, char** argv) {
  sharecap::app::runProgram(argc, argv, &desktopService, &closePortalSessions);
}
