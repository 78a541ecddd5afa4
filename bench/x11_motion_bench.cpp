// x11_motion_bench: what a picture costs on X11 when little changes against when everything does,
// and 4K full motion on two cores; side by side in one run, sharecap alone.
//
// Usage: x11_motion_bench [BUILD_DIR] [SECONDS] [ROUNDS] [OTHER_BUILD_DIR]
//
// With OTHER_BUILD_DIR, its sharecap takes its turn in every round too, on the same screen, after
// this build's, and its 4K run follows this build's: two builds compared under the same load,
// against the floor of this build's sharecap_bench.
//
// 1. A private Xvfb of 1920 x 1080 shows the benchmark picture. For SECONDS each (default 10),
//    sharecap (`capture display ID 30 1920 0`) captures it while a client types one 8 x 14 glyph
//    30 times a second (x11_typing_bench's typist), then while a full-screen window scrolls the
//    picture by 4 rows 30 times a second (x11_compare.sh's motion). CPU per picture is the
//    process's plus what the X server spent meanwhile beyond what the typing or the scrolling
//    alone costs it; the ratio typing / full motion is printed. Typing, full motion and the floor
//    below are taken in ROUNDS rounds (default 3), one after the other, and each figure is the
//    median over the rounds with its lowest and highest.
//    Beside full motion, the floor it is held against, in the same run: the bare tjCompress2 of
//    the same 1920 x 1080 pictures (`sharecap_bench`'s BM_BareEncodeOf, median of 3 interleaved
//    repetitions), of one buffer kept in the caches, of fresh pictures, each written just
//    before by another thread as the X server writes a grab (that thread's copy is the least a
//    grab costs the server), and of fresh pictures at the capture's own pace of 30 a second
//    (each encode after the rest of its 1/30 s slot idle, as a capture's encodes come).
// 2. A private Xvfb of 3840 x 2160 shows the picture tiled 2 x 2, scrolling by 4 rows 30 times a
//    second; sharecap captures it at 30 per second under `taskset -c 0,1` (two cores; the X
//    server is not pinned; X11_MOTION_CORES=4,5 takes another pair) and the pictures it wrote per
//    second, from its first picture to its last, are printed against the 30 asked for (and,
//    beside them, the count over the whole run, start included); its CPU per picture against
//    the bare encode of fresh 4K pictures at 30 a second on the same cores.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "child_process.h"
#include "live_capture.h"
#include "x11_bench_screen.h"

namespace {

using namespace sharecap::bench;
using namespace std::chrono_literals;

struct Settings {
  std::string build;
  std::string other;  // another build, measured in every round beside this one
  double seconds = 10;
  int rounds = 3;
};

// ms CPU per picture: with the X server's share beyond the activity alone, the process's, the
// X server's.
struct PerPicture {
  double total = 0, process = 0, server = 0;
};

PerPicture perPicture(const Capture& c, double serverAloneSeconds) {
  const double n = static_cast<double>(std::max(c.pictures, 1L));
  const double extra = std::max(c.server - serverAloneSeconds, 0.0);
  return {1000 * (c.cpu + extra) / n, 1000 * c.cpu / n, 1000 * extra / n};
}

// The bare encode's CPU ms per picture by source (0 one cached buffer, 1 fresh pictures, 2
// pictures from memory, 3 fresh pictures at a capture's pace), and the writer's copy ms per fresh
// picture (1) and per paced picture (3).
struct BareEncodes {
  std::map<int, double> cpu;
  std::map<int, double> copy;
};

// `sharecap_bench`'s BM_BareEncodeOf for pictures `width` wide, median of 3 interleaved
// repetitions, run through `prefix` (a command such as taskset before it, or nothing).
BareEncodes bareEncodes(const std::string& build, int width,
                        const std::vector<std::string>& prefix = {}) {
  std::vector<std::string> argv = prefix;
  for (const std::string& a :
       {build + "/bin/sharecap_bench",
        "--benchmark_filter=BM_BareEncodeOf/.*/width:" + std::to_string(width) + "/",
        std::string("--benchmark_repetitions=3"),
        std::string("--benchmark_enable_random_interleaving=true"),
        std::string("--benchmark_report_aggregates_only=true"),
        std::string("--benchmark_format=json")}) {
    argv.push_back(a);
  }
  const auto result = sharecap::testing::runProcess(argv, {}, {}, std::chrono::minutes(10));
  if (!result.exited || result.status != 0) {
    std::fprintf(stderr, "x11_motion_bench: sharecap_bench failed\n%s", result.err.c_str());
    std::exit(1);
  }
  BareEncodes bare;
  const auto report = nlohmann::json::parse(result.out);
  for (const auto& b : report.at("benchmarks")) {
    if (b.value("aggregate_name", std::string()) != "median") continue;
    const std::string name = b.at("run_name");
    const int source = std::atoi(name.substr(name.find("source:") + 7).c_str());
    bare.cpu[source] = b.at("cpu_time");
    if (b.contains("copy_ms")) bare.copy[source] = b.at("copy_ms");
  }
  return bare;
}

void typingAgainstMotion(const Settings& s) {
  BenchScreen screen(1920, 1080);
  if (!screen.ready()) std::exit(1);
  const std::uint32_t window = screen.showPicture();
  const std::string id = std::to_string(window);
  const auto env = screen.environment();
  const std::string display = displayId(s.build + "/bin/sharecap", env);
  std::vector<std::string> builds{s.build};
  if (!s.other.empty()) builds.push_back(s.other);
  std::printf(
      "1920x1080 at 30 fps, %g s each, X server counted, %d rounds "
      "(median, lowest to highest)\n",
      s.seconds, s.rounds);
  std::fflush(stdout);
  // Each build's rows under its own name; the floor's under "".
  std::map<std::string, std::map<std::string, std::vector<double>>> rows;
  const pid_t server = screen.serverPid();
  for (int round = 0; round < s.rounds; ++round) {
    std::map<std::string, PerPicture> motions;
    for (const std::string& build : builds) {
      const std::vector<std::string> argv{
          build + "/bin/sharecap", "capture", "display", display, "30", "1920", "0"};
      PerPicture typing;
      {
        const Typist typist(screen.client(), window, 1920, 1080);
        const double typingServer = serverAlone(server, s.seconds);
        typing = perPicture(capture(server, argv, env, s.seconds), typingServer);
      }
      screen.command("scroll " + id + " " + kPicture + " 30 4");
      const double scrollingServer = serverAlone(server, s.seconds);
      const PerPicture motion = perPicture(capture(server, argv, env, s.seconds), scrollingServer);
      screen.command("stop " + id);
      motions[build] = motion;
      for (const auto& [name, value] :
           std::vector<std::pair<std::string, double>>{{"typing", typing.total},
                                                       {"typing process", typing.process},
                                                       {"typing server", typing.server},
                                                       {"motion", motion.total},
                                                       {"motion process", motion.process},
                                                       {"motion server", motion.server},
                                                       {"ratio", typing.total / motion.total}}) {
        rows[build][name].push_back(value);
      }
    }
    auto bare = bareEncodes(s.build, 1920);
    for (const auto& [name, value] :
         std::vector<std::pair<std::string, double>>{{"cached", bare.cpu[0]},
                                                     {"fresh", bare.cpu[1]},
                                                     {"memory", bare.cpu[2]},
                                                     {"copy", bare.copy[1]},
                                                     {"paced", bare.cpu[3]},
                                                     {"paced copy", bare.copy[3]}}) {
      rows[""][name].push_back(value);
    }
    for (const auto& [build, motion] : motions) {
      for (const auto& [name, value] : std::vector<std::pair<std::string, double>>{
               {"process / cached", motion.process / bare.cpu[0]},
               {"total / cached", motion.total / bare.cpu[0]},
               {"process / fresh", motion.process / bare.cpu[1]},
               {"total / fresh", motion.total / (bare.cpu[1] + bare.copy[1])},
               {"process / paced", motion.process / bare.cpu[3]},
               {"total / paced", motion.total / (bare.cpu[3] + bare.copy[3])}}) {
        rows[build][name].push_back(value);
      }
    }
  }
  auto& floor = rows[""];
  std::printf(
      "bare encode: one cached buffer %s ms; fresh pictures %s ms (+ %s ms their copy in "
      "another thread); from memory %s ms; fresh pictures at 30 a second, as a capture encodes "
      "them, %s ms (+ %s ms their copy)\n",
      spread(floor["cached"], 2).c_str(), spread(floor["fresh"], 2).c_str(),
      spread(floor["copy"], 2).c_str(), spread(floor["memory"], 2).c_str(),
      spread(floor["paced"], 2).c_str(), spread(floor["paced copy"], 2).c_str());
  for (const std::string& build : builds) {
    auto& r = rows[build];
    if (builds.size() > 1) std::printf("%s:\n", build.c_str());
    for (const auto& [kind, name] : {std::pair{"typing", "typing"}, {"motion", "full motion"}}) {
      const std::string k = kind;
      std::printf("%-12s %s ms CPU per picture: %s process + %s X server\n", name,
                  spread(r[k], 2).c_str(), spread(r[k + " process"], 2).c_str(),
                  spread(r[k + " server"], 2).c_str());
    }
    std::printf("typing / full motion: %s\n", spread(r["ratio"], 3).c_str());
    std::printf("full motion / bare encode of one cached buffer: %s process, %s X server counted\n",
                spread(r["process / cached"], 3).c_str(), spread(r["total / cached"], 3).c_str());
    std::printf(
        "full motion / bare encode of fresh pictures: %s process, %s X server counted (against "
        "the encode and the copy)\n",
        spread(r["process / fresh"], 3).c_str(), spread(r["total / fresh"], 3).c_str());
    std::printf(
        "full motion / bare encode of fresh pictures at 30 a second: %s process, %s X server "
        "counted (against the encode and the copy)\n",
        spread(r["process / paced"], 3).c_str(), spread(r["total / paced"], 3).c_str());
  }
  std::fflush(stdout);
}

// Writes the benchmark picture tiled 2 x 2 to `path` as a binary PPM.
void writeTiledPicture(const std::string& path) {
  std::ifstream in(kPicture, std::ios::binary);
  std::string magic;
  int width = 0, height = 0, maximum = 0;
  in >> magic >> width >> height >> maximum;
  in.get();
  std::vector<char> rgb(static_cast<std::size_t>(width) * height * 3);
  if (!in.read(rgb.data(), static_cast<std::streamsize>(rgb.size()))) {
    std::fprintf(stderr, "x11_motion_bench: cannot read %s\n", kPicture);
    std::exit(1);
  }
  std::ofstream out(path, std::ios::binary);
  out << "P6\n" << 2 * width << " " << 2 * height << "\n255\n";
  const std::size_t row = static_cast<std::size_t>(width) * 3;
  for (int copy = 0; copy < 2; ++copy) {
    for (int y = 0; y < height; ++y) {
      const char* line = rgb.data() + y * row;
      out.write(line, static_cast<std::streamsize>(row));
      out.write(line, static_cast<std::streamsize>(row));
    }
  }
}

// Runs the capture for SECONDS, noting when each picture arrives; the start (connecting, the
// first grab and encode) is left out of the rate: it is not the stream's pace.
void fourKOnTwoCores(const Settings& s, const std::string& build) {
  const char* chosen = std::getenv("X11_MOTION_CORES");
  const std::string cores = chosen != nullptr ? chosen : "0,1";
  BenchScreen screen(3840, 2160);
  if (!screen.ready()) std::exit(1);
  sharecap::testing::TempDir folder;
  const std::string picture = folder.path() + "/screen-4k.ppm";
  writeTiledPicture(picture);
  const std::string window =
      std::to_string(screen.client().window("0 0 3840 2160 000000 "
                                            "title=Scroll"));
  screen.command("scroll " + window + " " + picture + " 30 4");
  std::this_thread::sleep_for(1s);
  const auto env = screen.environment();
  const std::vector<std::string> argv{findProgram("taskset"),
                                      "-c",
                                      cores,
                                      build + "/bin/sharecap",
                                      "capture",
                                      "display",
                                      displayId(build + "/bin/sharecap", env),
                                      "30",
                                      "3840",
                                      "0"};
  const pid_t server = screen.serverPid();
  const double scrollingServer = serverAlone(server, s.seconds);
  const double serverBefore = cpuOf(server);
  const double cpuBefore = endedChildrenCpu();
  sharecap::testing::LiveCapture live(argv, env);
  std::this_thread::sleep_for(std::chrono::duration<double>(s.seconds));
  live.finish(60s);
  const double cpu = endedChildrenCpu() - cpuBefore;
  const double serverCpu = cpuOf(server) - serverBefore;
  std::vector<std::chrono::steady_clock::time_point> arrivals;
  for (const auto& f : live.frames()) {
    if (f.frame.kind == 'V' && !f.frame.payload.empty()) arrivals.push_back(f.arrived);
  }
  const long pictures = static_cast<long>(arrivals.size());
  const double span =
      pictures > 1 ? std::chrono::duration<double>(arrivals.back() - arrivals.front()).count()
                   : NAN;
  const double rate = static_cast<double>(pictures - 1) / span;
  if (!s.other.empty()) std::printf("%s:\n", build.c_str());
  std::printf(
      "3840x2160 full motion on cores %s: %ld pictures in %g s, %.2f a second from the first to "
      "the last (%.3f of 30; %.1f a second with the start counted), %.2f ms CPU per picture in "
      "the process; the X server at %.0f%% of a core (%.0f%% for the scrolling alone)\n",
      cores.c_str(), pictures, s.seconds, rate, rate / 30, pictures / s.seconds,
      1000 * cpu / static_cast<double>(std::max(pictures, 1L)), 100 * serverCpu / s.seconds,
      100 * scrollingServer / s.seconds);
  // The floor on the same cores: the bare encode of fresh 4K pictures at 30 a second.
  auto bare = bareEncodes(s.build, 3840, {findProgram("taskset"), "-c", cores});
  std::printf(
      "  against the bare encode of fresh 3840x2160 pictures at 30 a second on those cores, "
      "%.2f ms: %.3f\n",
      bare.cpu[3], 1000 * cpu / static_cast<double>(std::max(pictures, 1L)) / bare.cpu[3]);
}

}  // namespace

int main(int argc, char** argv) {
  Settings s;
  s.build = buildFolder(argc, argv, 1);
  s.seconds = numberArgument(argc, argv, 2, 10.0);
  s.rounds = static_cast<int>(numberArgument(argc, argv, 3, 3));
  if (argc > 4) s.other = buildFolder(argc, argv, 4);
  typingAgainstMotion(s);
  fourKOnTwoCores(s, s.build);
  if (!s.other.empty()) fourKOnTwoCores(s, s.other);
  return 0;
}
