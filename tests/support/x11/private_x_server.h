#pragma once

// A private X server for tests, the demo's checks and the benchmarks: its own Xvfb (a display
// number the server picks itself through -displayfd), optionally openbox as window manager, and
// RandR monitors laid on its one screen. Nothing of the user's desktop is touched: the DISPLAY of
// the test process is never read.

#include <sys/types.h>

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace sharecap::testing {

struct XServerOptions {
  int width = 1280;
  int height = 720;
  bool windowManager = false;  // start openbox and wait until it manages the screen
  bool composite = true;       // false: the server offers no Composite extension
  bool shm = true;             // false: no MIT-SHM, as on a remote display
  bool randr = true;           // false: no RandR, so no monitors
  // True: the server resets whenever its last client leaves (no -noreset), as a bare X login
  // does; atoms and monitors laid with addMonitor are then made anew.
  bool resets = false;
  int depth = 24;  // the screen's depth: 8 (a colormap), 16 (RGB565), 24 or 30 (10 bits a channel)
};

class PrivateXServer {
 public:
  explicit PrivateXServer(XServerOptions options = {});
  ~PrivateXServer();  // ends the window manager and the server
  PrivateXServer(const PrivateXServer&) = delete;
  PrivateXServer& operator=(const PrivateXServer&) = delete;

  // Empty when the server could not be started; `failure` then says why.
  bool running() const { return !display_.empty(); }
  const std::string& failure() const { return failure_; }
  const std::string& display() const { return display_; }
  // The Xvfb process, whose CPU a benchmark reads from /proc.
  pid_t pid() const { return server_; }
  // The environment of a program that should use this server: DISPLAY, and sharecap told to use
  // X11 even when the test itself runs inside a Wayland session.
  std::map<std::string, std::string> environment() const {
    return {{"DISPLAY", display_}, {"SHARECAP_BACKEND", "x11"}};
  }

  // Lays a RandR monitor named `name` over (x, y, width, height) of the screen (xrandr
  // --setmonitor), or removes it. True on success.
  bool addMonitor(const std::string& name, int x, int y, int width, int height);
  bool removeMonitor(const std::string& name);
  // The id sharecap lists for the monitor named `name`: the hash of the name.
  static std::uint32_t displayId(const std::string& name);

  // Kills the server at once, as a crash would.
  void kill();

  // Starts openbox (with `replace`, as `openbox --replace`, taking the screen from the one that
  // runs) and waits until it manages the screen; true on success.
  bool startWindowManager(bool replace = false);
  // Kills the window manager at once, as a crash would: the server gives its clients' windows
  // back to the root.
  void killWindowManager();

 private:
  std::string display_;
  std::string failure_;
  pid_t server_ = -1;
  pid_t windowManager_ = -1;
};

// Runs a program with DISPLAY set to `server`'s display; its status, or -1 when it did not run.
int runWithDisplay(const PrivateXServer& server, const std::vector<std::string>& argv);

}  // namespace sharecap::testing
