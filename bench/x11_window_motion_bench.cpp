// x11_window_motion_bench: what a picture of a captured X11 window costs when someone types into
// it, against when all of it moves; the X server counted, in interleaved rounds.
//
// Usage: x11_window_motion_bench [BUILD_DIR] [SECONDS] [ROUNDS] [OTHER_BUILD_DIR]
//
// A private Xvfb of 1920 x 1080 shows the benchmark picture in a window of the same size, which
// sharecap captures (`capture window ID 30 1920 0`). Each round (default 5) runs two steps of
// SECONDS each (default 5), typing then full motion: a client types one 8 x 14 glyph 30 times a
// second into the window (x11_typing_bench's typist), or the window scrolls the picture by 4 rows
// 30 times a second (x11_compare.sh's motion). A step's cost per picture is sharecap's CPU plus
// what the X server spent meanwhile beyond what the typing or the scrolling alone cost it over as
// long just before. Printed: each round, then the median of the rounds with their range, for
// typing, full motion and their ratio. With OTHER_BUILD_DIR, its sharecap takes its turn in every
// round too, on the same screen, so that two builds are compared under the same load.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "x11_bench_screen.h"

namespace {

using namespace sharecap::bench;

// ms of CPU per picture: the process's and the X server's beyond the activity alone, then each
// of the two; and the pictures.
struct Cost {
  double total = NAN, process = NAN, server = NAN;
  long pictures = 0;
};

Cost cost(pid_t server, const std::vector<std::string>& argv, const Environment& env,
          double seconds) {
  const double alone = serverAlone(server, seconds);
  const Capture c = capture(server, argv, env, seconds);
  const double extra = std::max(c.server - alone, 0.0);
  if (c.pictures == 0) return {};
  const double n = static_cast<double>(c.pictures);
  return {1000 * (c.cpu + extra) / n, 1000 * c.cpu / n, 1000 * extra / n, c.pictures};
}

std::string summary(const std::string& name, const std::vector<double>& values) {
  char text[160];
  std::snprintf(text, sizeof text, "%s %.3f (range %.3f to %.3f)", name.c_str(), median(values),
                *std::min_element(values.begin(), values.end()),
                *std::max_element(values.begin(), values.end()));
  return text;
}

struct Results {
  std::vector<double> typing, process, server, motion, ratios;
};

}  // namespace

int main(int argc, char** argv) {
  const double seconds = numberArgument(argc, argv, 2, 5.0);
  const int rounds = static_cast<int>(numberArgument(argc, argv, 3, 5));
  std::vector<std::string> builds{buildFolder(argc, argv, 1)};
  if (argc > 4) builds.push_back(buildFolder(argc, argv, 4));
  BenchScreen screen(1920, 1080);
  if (!screen.ready()) return 1;
  const std::uint32_t window = screen.showPicture();
  const std::string id = std::to_string(window);
  const auto env = screen.environment();
  const pid_t server = screen.serverPid();
  std::printf("window of 1920x1080 at 30 fps, %d rounds of %g s a step, X server counted\n", rounds,
              seconds);
  std::fflush(stdout);
  std::map<std::string, Results> results;
  for (int round = 0; round < rounds; ++round) {
    for (const std::string& build : builds) {
      const std::vector<std::string> argv{
          build + "/bin/sharecap", "capture", "window", id, "30", "1920", "0"};
      Cost typed;
      {
        const Typist typist(screen.client(), window, 1920, 1080);
        typed = cost(server, argv, env, seconds);
      }
      screen.command("scroll " + id + " " + kPicture + " 30 4");
      const Cost moved = cost(server, argv, env, seconds);
      screen.command("stop " + id);
      Results& r = results[build];
      r.typing.push_back(typed.total);
      r.process.push_back(typed.process);
      r.server.push_back(typed.server);
      r.motion.push_back(moved.total);
      r.ratios.push_back(typed.total / moved.total);
      std::printf(
          "round %d %s: typing %6.2f ms a picture (%.2f process + %.2f X server; %ld pictures), "
          "full motion %6.2f ms (%ld), ratio %.3f\n",
          round + 1, build.c_str(), typed.total, typed.process, typed.server, typed.pictures,
          moved.total, moved.pictures, typed.total / moved.total);
      std::fflush(stdout);
    }
  }
  for (std::size_t i = 0; i < builds.size(); ++i) {
    const std::string& build = builds[i];
    if (i > 0 && build == builds[0]) continue;  // one build named twice has one set of figures
    const Results& r = results[build];
    std::printf("%s\n", build.c_str());
    std::printf("  %s = %s + %s\n", summary("typing ms", r.typing).c_str(),
                summary("process", r.process).c_str(), summary("X server", r.server).c_str());
    std::printf("  %s\n", summary("full motion ms", r.motion).c_str());
    std::printf("  %s\n", summary("typing / full motion", r.ratios).c_str());
  }
  return 0;
}
