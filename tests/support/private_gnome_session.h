#pragma once

#include <sys/types.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "child_process.h"

namespace sharecap::testing {

// A headless GNOME Wayland desktop of the test's own: a session bus, PipeWire and WirePlumber,
// mutter with virtual 1280 x 720 monitors, a client that fills the first with one known colour, and
// the desktop portal with GNOME's backend. Everything runs in a private runtime folder (and HOME),
// so it never touches the user's desktop, and everything is ended with the session, also the
// helpers that the bus started for it.
class PrivateGnomeSession {
 public:
  static constexpr int kWidth = 1280;
  static constexpr int kHeight = 720;

  // Starts it all with the screen in `colour` (RRGGBB) and waits until the portal answers; ready()
  // tells whether it came up, log() why not.
  explicit PrivateGnomeSession(const std::string& colour = "2040c0", int monitors = 1);
  ~PrivateGnomeSession();
  PrivateGnomeSession(const PrivateGnomeSession&) = delete;
  PrivateGnomeSession& operator=(const PrivateGnomeSession&) = delete;

  bool ready() const { return ready_; }

  // What a client needs to use this desktop and no other: the runtime folder, HOME, the bus,
  // WAYLAND_DISPLAY, a Wayland session type, no X display, and XDG_STATE_HOME in `stateHome` (a
  // folder of the session's by default).
  std::map<std::string, std::string> environment(const std::string& stateHome = "") const;
  const std::string& folder() const { return dir_.path(); }

  // Paints the whole screen in `colour` and waits until the compositor has shown it.
  bool paint(const std::string& colour);
  // Changes the screen's colour on every frame until the next paint().
  bool animate();
  // Shows a binary PPM picture at the screen's top-left corner, and waits until it is shown.
  bool showPicture(const std::string& path);
  // Over the picture, one dark 8 x 14 glyph 30 times a second, advancing like text; or the
  // picture scrolled by 4 rows 30 times a second. Each lasts until the next command.
  bool type();
  bool scroll();
  // Clicks the left button at (x, y) of the monitor, as a user would.
  bool click(int x, int y);
  // The portal's "Screen Share" dialog, which shows on the first monitor: the row of monitor
  // `row` (0 for the first), Share and Cancel.
  bool chooseMonitorAndShare(int row = 0) { return click(640, 386 + 55 * row) && click(852, 233); }
  bool cancelDialog() { return click(430, 233); }

  // Turns the monitor of connector `name` ("Meta-1") off, as the desktop's settings do.
  bool turnOff(const std::string& name);
  // Swaps the places of the monitors of connectors `a` and `b`, as the desktop's settings do.
  bool swapPlaces(const std::string& a, const std::string& b);

  // Ends every screen share of the portal's GNOME backend, as the desktop's "Stop sharing" does;
  // the number of shares ended.
  int endShares();
  // Ends the compositor at once (SIGKILL), as a crash would.
  void killCompositor();
  // Ends the session manager (WirePlumber) at once, as a crash would; starts it (again).
  void killSessionManager();
  bool startSessionManager();

  // What the servers wrote, for a failing test's message.
  std::string log() const;

 private:
  bool start(const std::string& colour, int monitors);
  pid_t spawn(const std::vector<std::string>& argv, const std::string& logName);
  bool answers(const std::string& name, const std::string& path, const std::string& interface);
  bool command(const std::string& line);
  void endAll();

  TempDir dir_;
  std::string runtime_;
  std::map<std::string, std::string> env_;
  std::vector<pid_t> pids_;  // in the order of starting
  pid_t compositor_ = -1;
  pid_t sessionManager_ = -1;
  std::unique_ptr<ChildProcess> client_;
  std::size_t answered_ = 0;  // bytes of the client's answers so far
  bool ready_ = false;
};

}  // namespace sharecap::testing
