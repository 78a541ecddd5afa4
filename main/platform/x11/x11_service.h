#pragma once

#include "platform/capture_service.h"

namespace sharecap::platform::x11 {

// The capture service on the X server named by DISPLAY. Each content query and each stream has
// a connection of its own, made when it starts; no DISPLAY, or a server that cannot be reached,
// fails the query with an error that names the display.
//
// Displays are the server's active RandR 1.5 monitors in its order, with the monitor's name atom
// as id (one display per screen, with its root window as id, without RandR 1.5). Windows are the
// top-level client windows, topmost first: the EWMH window manager's stacking list, or the root's
// mapped children without one. Display streams are DisplayStream (which leaves the filter's
// windows out through ExclusionCompositor), window streams WindowStream.
class X11Service final : public CaptureService {
 public:
  void getShareableContent(bool excludingDesktopWindows, bool onScreenWindowsOnly,
                           ContentHandler handler) override;
  std::shared_ptr<Stream> makeStream(const ContentFilter& filter,
                                     const StreamConfiguration& configuration,
                                     StreamDelegate& delegate) override;
};

}  // namespace sharecap::platform::x11
