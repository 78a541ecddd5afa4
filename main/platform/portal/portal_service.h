#pragma once

#include <memory>
#include <mutex>
#include <vector>

#include "platform/capture_service.h"
#include "platform/portal/restore_token_store.h"

namespace sharecap::platform::portal {

// The capture service of a Wayland desktop. Displays are the compositor's outputs, listed through
// the Wayland connection of WAYLAND_DISPLAY and captured through the desktop portal's ScreenCast
// interface: the portal's dialog asks the user, and its answer is the permission. A restore token
// kept per display in `tokens` lets the next capture of that display skip the dialog. Pictures
// come over PipeWire.
//
// Windows: the portal cannot list a Wayland desktop's own windows, so the windows listed and
// captured by id are those of `windows` (the X11 service of XWayland, when an X display is
// reachable), which must outlive this service; with none, no window is listed. When the portal
// casts windows, the snapshot also holds the window with kPickedWindowID: its capture shows the
// portal's dialog for one window, and the token of the window picked is kept under a key of its
// own, so that the next capture of it needs no dialog while the desktop knows the window.
class PortalService final : public CaptureService {
 public:
  PortalService(RestoreTokenStore tokens, CaptureService* windows);
  ~PortalService() override;

  // Fails, with the "ERROR" of a content query, when there is no portal, or none that casts
  // monitors, or no compositor to list outputs from.
  void getShareableContent(bool excludingDesktopWindows, bool onScreenWindowsOnly,
                           ContentHandler handler) override;
  std::shared_ptr<Stream> makeStream(const ContentFilter& filter,
                                     const StreamConfiguration& configuration,
                                     StreamDelegate& delegate) override;
  // Closes the portal sessions of the streams still alive, a pending dialog among them, so that
  // the portal sees them end before the process does (its dialog does not survive a client that
  // vanishes). Returns within about a second. Once it has returned, the streams call no output or
  // delegate again.
  void closeSessions();

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace sharecap::platform::portal
