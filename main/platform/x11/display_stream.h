#pragma once

// X11 backend only (XCB).

#include <memory>

#include "platform/capture_service.h"
#include "platform/x11/picture_output.h"
#include "platform/x11/producer_stream.h"

namespace sharecap::platform::x11 {

// A stream of one display (a RandR monitor, or a whole screen) on its own connection to the
// server named by DISPLAY.
//
// Pacing: one tick per minimum frame interval, on absolute deadlines. A tick on which Damage
// reports no change and the cursor neither moved nor changed delivers no picture: the first such
// tick after a picture delivers an idle sample (no image), the ones after it nothing at all.
// Otherwise the monitor's rectangle is grabbed (MIT-SHM, or plain GetImage), the cursor drawn in
// when showsCursor is set, the picture scaled to fit the configured size with its aspect kept, and
// delivered as complete, with the changed areas in the delivered picture's pixels (absent for a
// whole new picture). Pictures come from a pool of queueDepth surfaces: while the program holds
// all of them, ticks are skipped and their changes carried over to the next picture.
//
// A lost connection or a monitor that went away stops the stream: the delegate is told on the
// screen queue, after the samples delivered before. Threading, weak references and stopping are
// as ProducerStream says.
//
// The windows that the display filter leaves out (its applications, by its rule, and its
// excepting windows) are taken out of the pictures by an ExclusionCompositor, as if they were not
// there.
class DisplayStream final : public ProducerStream {
 public:
  DisplayStream(DisplayFilter filter, StreamConfiguration configuration, StreamDelegate& delegate);
  ~DisplayStream() override;

 private:
  struct Session;
  std::variant<Error, Producer> prepare() override;
  void produce(const std::shared_ptr<Session>& session);
  // Waits for the pacer's tick, or, at rest, for the server to report a change; false once the
  // stream is halted.
  bool waitForChange(Session& session, Pacer& pacer);

  const DisplayFilter filter_;
  const StreamConfiguration configuration_;
};

}  // namespace sharecap::platform::x11
