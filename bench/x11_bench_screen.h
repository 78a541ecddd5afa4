#pragma once

// What the X11 capture benchmarks (x11_typing_bench, x11_motion_bench, x11_window_motion_bench)
// share: a private X screen showing the benchmark picture, the client that types on it or
// scrolls it, runs of capture programs with their CPU (user + system of all their threads, from
// the kernel's accounting of the ended child) and the X server's (from /proc), the counters of
// the pictures they wrote, and the median with its spread.

#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "child_process.h"
#include "desktop_client.h"
#include "private_x_server.h"

namespace sharecap::bench {

using testing::DesktopClient;
using testing::PrivateXServer;

using Environment = std::map<std::string, std::string>;

// The binary PPM that the screens show.
inline constexpr const char* kPicture = SHARECAP_BENCH_PICTURE;
inline constexpr int kFps = 30;

// The build folder named by argv[index], made absolute; without it, the build this program
// belongs to (it lies in BUILD/bin).
std::string buildFolder(int argc, char** argv, int index);
// The path of `program` (looked up in PATH when it has no slash); empty when it is not there.
std::string findProgram(const std::string& program);
// argv[index] as a number; `fallback` without it.
double numberArgument(int argc, char** argv, int index, double fallback);

// A private Xvfb of width x height at depth 24 and a desktop client on it that is no descendant
// of this process (sharecap leaves its parent's applications out of a display capture).
class BenchScreen {
 public:
  BenchScreen(int width, int height);
  // False, with the reason on standard error, when the server or the client did not start.
  bool ready() const { return ready_; }
  int width() const { return width_; }
  int height() const { return height_; }
  pid_t serverPid() const { return server_.pid(); }
  Environment environment() const { return server_.environment(); }
  DesktopClient& client() { return client_; }
  std::string command(const std::string& line) { return client_.command(line); }
  // Opens a window over the whole screen showing the picture, once, then still; its id.
  std::uint32_t showPicture();

 private:
  int width_;
  int height_;
  PrivateXServer server_;
  DesktopClient client_;
  bool ready_ = false;
};

// Types while it lives: one 8 x 14 glyph a frame into `window`, left to right, line after line,
// over the lower half of a screen of `width` x `height`, paced on absolute deadlines. Nothing else
// may use the client meanwhile.
class Typist {
 public:
  Typist(DesktopClient& client, std::uint32_t window, int width, int height);
  ~Typist();
  Typist(const Typist&) = delete;
  Typist& operator=(const Typist&) = delete;

 private:
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// User + system CPU seconds of a running process, all its threads (the test support's).
using sharecap::testing::cpuOf;

// User + system seconds of all threads of this process's children that have ended and been
// waited for, as wait4 reports them one by one: its growth over a child's wait is that child's
// CPU while nothing else waits for another.
double endedChildrenCpu();

// Pictures in a capture program's output: JPEG starts, or a sharecap stream's whole 'V' frames.
long countJpegs(const std::string& data);
long countVFrames(const std::string& data);
using Counter = long (*)(const std::string&);

enum class StopBy { stdinEnd, interrupt };

struct Run {
  long pictures = 0;
  double cpu = 0;  // user + system seconds, all threads
  std::size_t bytes = 0;
};
// Runs `argv` for `seconds` with `environment` added, then stops it (end of its standard input,
// or SIGINT) and waits for it; nothing when its program is not installed.
std::optional<Run> run(const std::vector<std::string>& argv, const Environment& environment,
                       Counter counter, StopBy stopBy, double seconds);

// The X server's CPU seconds over `seconds` of whatever the screen is doing.
double serverAlone(pid_t server, double seconds);

struct Capture {
  long pictures = 0;
  double cpu = 0;     // the capture process's
  double server = 0;  // the X server's meanwhile
};
// Runs a sharecap capture for `seconds`, stopped by the end of its standard input; exits the
// benchmark when sharecap is missing.
Capture capture(pid_t server, const std::vector<std::string>& argv, const Environment& environment,
                double seconds);

// The id of the first display that `sharecap list` names.
std::string displayId(const std::string& sharecap, const Environment& environment);

// "median (lowest to highest)", `digits` after the point; the median is the upper middle one.
std::string spread(std::vector<double> values, int digits);
// The median, the mean of the middle two of an even count.
double median(std::vector<double> values);

}  // namespace sharecap::bench
