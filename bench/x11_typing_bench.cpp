// x11_typing_bench: CPU per picture of whole capture processes on a private X screen where
// someone types.
//
// Usage: x11_typing_bench [BUILD_DIR] [SECONDS]
//
// Starts its own Xvfb (1920 x 1080), shows the benchmark screen picture in a full-screen window of
// x11-desktop-client, and "types" over it: one 8 x 14 glyph 30 times a second, advancing like
// text, so that each picture differs from the last in a few rows. On that same screen it runs,
// one after another, for SECONDS each (default 10):
//
//   sharecap      BUILD_DIR/bin/sharecap capture display ID 30 1920 0 (the X11 backend)
//   ffmpeg        x11grab at 30 fps, MJPEG 4:2:0 (-q:v 5), to a pipe
//   gstreamer     ximagesrc at 30 fps, jpegenc quality 70 (I420), to a pipe
//
// and prints, for each, the pictures it wrote, its user + system CPU (all its threads), the CPU
// per picture, the X server's extra CPU per picture (its CPU during the run less what it spends
// on the typing alone over the same time) and the mean picture size. The peers are not installed
// by scripts/setup.sh; one that is missing is reported as such.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "x11_bench_screen.h"

namespace {

using namespace sharecap::bench;

constexpr int kWidth = 1920;
constexpr int kHeight = 1080;

struct Capturer {
  std::string name;
  std::vector<std::string> argv;  // empty: the typing alone, for the X server's own share
  Counter counter = nullptr;
  StopBy stopBy = StopBy::stdinEnd;
};

std::vector<Capturer> capturers(const std::string& build, const std::string& display,
                                const std::string& id) {
  const std::string fps = std::to_string(kFps);
  const std::string size = std::to_string(kWidth) + "x" + std::to_string(kHeight);
  return {
      {"typing", {}, nullptr, StopBy::stdinEnd},
      {"sharecap",
       {build + "/bin/sharecap", "capture", "display", id, fps, std::to_string(kWidth), "0"},
       countVFrames,
       StopBy::stdinEnd},
      {"ffmpeg",
       {"ffmpeg",   "-nostdin",    "-loglevel", "error", "-f",    "x11grab", "-framerate",
        fps,        "-video_size", size,        "-i",    display, "-c:v",    "mjpeg",
        "-pix_fmt", "yuvj420p",    "-q:v",      "5",     "-f",    "mjpeg",   "pipe:1"},
       countJpegs,
       StopBy::interrupt},
      {"gstreamer",
       {"gst-launch-1.0", "-q", "-e", "ximagesrc", "display-name=" + display, "!",
        "video/x-raw,framerate=" + fps + "/1", "!", "videoconvert", "!", "video/x-raw,format=I420",
        "!", "jpegenc", "quality=70", "!", "fdsink", "fd=1"},
       countJpegs,
       StopBy::interrupt},
  };
}

}  // namespace

int main(int argc, char** argv) {
  const std::string build = buildFolder(argc, argv, 1);
  const double seconds = numberArgument(argc, argv, 2, 10.0);
  BenchScreen screen(kWidth, kHeight);
  if (!screen.ready()) return 1;
  const std::uint32_t window = screen.showPicture();
  const auto env = screen.environment();
  const std::string id = displayId(build + "/bin/sharecap", env);
  std::printf("%dx%d at %d fps, typing one glyph a frame, %g s each\n", kWidth, kHeight, kFps,
              seconds);
  double typingServer = 0;
  for (const Capturer& c : capturers(build, env.at("DISPLAY"), id)) {
    std::optional<Run> ran;
    double server = 0;
    {
      const Typist typist(screen.client(), window, kWidth, kHeight);
      const double before = cpuOf(screen.serverPid());
      if (c.argv.empty()) {
        std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
        ran = Run{};
      } else {
        ran = run(c.argv, env, c.counter, c.stopBy, seconds);
      }
      server = cpuOf(screen.serverPid()) - before;
    }
    if (!ran) {
      std::printf("%-10s not installed\n", c.name.c_str());
      continue;
    }
    if (c.argv.empty()) {
      typingServer = server;
      std::printf("typing alone: X server %.2f CPU s\n", server);
      continue;
    }
    const long n = ran->pictures;
    const double serverPer = n > 0 ? 1000 * std::max(server - typingServer, 0.0) / n : 0;
    const double per = n > 0 ? 1000 * ran->cpu / n : NAN;
    const double mean = n > 0 ? static_cast<double>(ran->bytes) / n / 1024 : 0;
    std::printf(
        "%-10s %4ld pictures, %6.2f CPU s: %6.2f ms CPU per picture (+%5.2f ms in the X server), "
        "%5.1f%% of one core, %6.1f KiB per picture\n",
        c.name.c_str(), n, ran->cpu, per, serverPer, 100 * ran->cpu / seconds, mean);
    std::fflush(stdout);
  }
  return 0;
}
