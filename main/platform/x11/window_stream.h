#pragma once

// X11 backend only (XCB).

#include <memory>

#include "platform/capture_service.h"
#include "platform/x11/picture_output.h"
#include "platform/x11/producer_stream.h"

namespace sharecap::platform::x11 {

// A stream of one window on its own, on its own connection to the server named by DISPLAY.
//
// The window is redirected with Composite (automatic redirection: the screen looks the same), so
// its pixmap holds all of it also where other windows cover it or the screen's edge cuts it; the
// pixmap is named again after a resize or a re-map. Without Composite the window itself is read,
// and covered parts are whatever the server has there.
//
// Pacing, idle ticks (Damage on the window, cursor unchanged), pooled surfaces and changed areas
// are as in DisplayStream, and so are the grabs: once a buffer holds the window, only the rows
// that the window's Damage reported since are grabbed into it again, so a window in which little
// changes (a terminal being typed into) costs the server and the program what the change costs.
// Pictures have the configured size, which the program works out from the window's size when the
// capture starts; a window of another size (resized later) is fitted into it with its aspect kept,
// centred, the rest black. The cursor is drawn in while its hot spot is over the window. A window
// that is not viewable (minimised, unmapped, or on a hidden desktop) gives idle samples until it
// shows again.
//
// A window that is destroyed, or a lost connection, stops the stream: the delegate is told on the
// screen queue after the samples delivered before, within a tenth of a second of the event.
// Threading, weak references and stopping are as ProducerStream says.
class WindowStream final : public ProducerStream {
 public:
  WindowStream(DesktopIndependentWindowFilter filter, StreamConfiguration configuration,
               StreamDelegate& delegate);
  ~WindowStream() override;

  // The error of a window that is gone.
  static Error windowGoneError();

 private:
  struct Session;
  std::variant<Error, Producer> prepare() override;
  void produce(const std::shared_ptr<Session>& session);
  // Sleeps until the pacer's tick, in slices, noting the window's destruction and the cursor's
  // changes as they come. False once the stream is halted or has failed.
  bool waitForTick(Session& session, const Pacer& pacer);

  const DesktopIndependentWindowFilter filter_;
  const StreamConfiguration configuration_;
};

}  // namespace sharecap::platform::x11
