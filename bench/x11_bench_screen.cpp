/*
 * Runs capture programs against a private X screen and turns their output and CPU time into
 * figures. A BenchScreen supplies the server and a client, which showPicture and Typist use to put
 * content on the screen. capture calls run, which starts the program, stops it after a set time
 * and passes its collected output to a counter. Child CPU is the growth of a process-wide total,
 * so a run must not overlap with another child being waited for.
 */
#include "x11_bench_screen.h"

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>

#include "child_process.h"

namespace sharecap::bench {

namespace {

using namespace std::chrono_literals;
using testing::ChildProcess;

double seconds(const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; }

}  // namespace

double endedChildrenCpu() {
  rusage usage{};
  getrusage(RUSAGE_CHILDREN, &usage);
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

// Trailing slashes are stripped so that "build/" and "build" give the same string, while a lone
// "/" is kept. Without the argument, the executable's path loses two components: /a/build/bin/x
// gives /a/build.
std::string buildFolder(int argc, char** argv, int index) {
  if (argc > index) {
    std::string folder = std::filesystem::absolute(argv[index]).lexically_normal().string();
    while (folder.size() > 1 && folder.back() == '/') folder.pop_back();
    return folder;
  }
  return std::filesystem::read_symlink("/proc/self/exe").parent_path().parent_path().string();
}

double numberArgument(int argc, char** argv, int index, double fallback) {
  return argc > index ? std::atof(argv[index]) : fallback;
}

std::string findProgram(const std::string& program) {
  if (program.find('/') != std::string::npos) {
    return access(program.c_str(), X_OK) == 0 ? program : "";
  }
  const char* path = std::getenv("PATH");
  std::istringstream folders(path != nullptr ? path : "/usr/bin:/bin");
  std::string folder;
  while (std::getline(folders, folder, ':')) {
    // An empty PATH entry means the current directory.
    const std::string candidate = (folder.empty() ? "." : folder) + "/" + program;
    if (access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return "";
}

BenchScreen::BenchScreen(int width, int height)
    : width_(width),
      height_(height),
      server_({.width = width, .height = height}),
      client_(server_) {
  if (!server_.running()) {
    std::fprintf(stderr, "X11 benchmark: %s\n", server_.failure().c_str());
  } else if (client_.pid() <= 0) {
    std::fprintf(stderr, "X11 benchmark: x11-desktop-client did not start\n");
  } else {
    ready_ = true;
  }
}

std::uint32_t BenchScreen::showPicture() {
  const std::uint32_t window = client_.window("0 0 " + std::to_string(width_) + " " +
                                              std::to_string(height_) + " FFFFFF title=Typing");
  const std::string id = std::to_string(window);
  // The last two numbers are steps a second and rows a step, so this is a slow scroll that the
  // stop ends after half a second, leaving the picture still.
  client_.command("scroll " + id + " " + kPicture + " 1 1");
  std::this_thread::sleep_for(500ms);
  client_.command("stop " + id);
  return window;
}

// The thread keeps references to the client and to this object, so the client must outlive the
// typist. At 1920 x 1080, x runs from 40 to 1858 in steps of 9, and y from 560 to 1028 in steps of
// 18, then typing starts over at the top line.
Typist::Typist(DesktopClient& client, std::uint32_t window, int width, int height) {
  thread_ = std::thread([this, &client, window, width, height] {
    const std::string prefix = "rect " + std::to_string(window) + " ";
    int x = 40, y = 560;
    auto deadline = std::chrono::steady_clock::now();
    while (!stop_) {
      client.command(prefix + std::to_string(x) + " " + std::to_string(y) + " 8 14 202020");
      x += 9;
      if (x > width - 60) {
        x = 40;
        y = y < height - 60 ? y + 18 : 560;
      }
      // Advancing from the previous deadline, not from now, keeps a slow command from lowering the
      // average rate.
      deadline += std::chrono::duration_cast<std::chrono::steady_clock::duration>(
          std::chrono::duration<double>(1.0 / kFps));
      std::this_thread::sleep_until(deadline);
    }
  });
}

Typist::~Typist() {
  // The loop sees the flag only after its current sleep, so the join can take about a frame.
  stop_ = true;
  thread_.join();
}

long countJpegs(const std::string& data) {
  long count = 0;
  for (auto at = data.find("\xff\xd8\xff"); at != std::string::npos;
       at = data.find("\xff\xd8\xff", at + 1)) {
    ++count;
  }
  return count;
}

// Walks frames of one kind byte, a four-byte big-endian length and the payload. Length bytes 00 00
// 01 00 mean 256, so the next frame starts 261 bytes on. A frame cut off at the end is not
// counted.
long countVFrames(const std::string& data) {
  long count = 0;
  std::size_t at = 0;
  while (at + 5 <= data.size()) {
    std::size_t length = 0;
    for (int i = 1; i <= 4; ++i) length = length << 8 | static_cast<unsigned char>(data[at + i]);
    if (at + 5 + length > data.size()) break;
    count += data[at] == 'V';
    at += 5 + length;
  }
  return count;
}

std::optional<Run> run(const std::vector<std::string>& argv, const Environment& environment,
                       Counter counter, StopBy stopBy, double seconds) {
  std::vector<std::string> resolved = argv;
  resolved[0] = findProgram(argv[0]);
  if (resolved[0].empty()) return std::nullopt;
  // This thread waits for no other child meanwhile, so the growth of the ended children's CPU is
  // this one's, as wait4 would report it.
  const double before = endedChildrenCpu();
  ChildProcess process(resolved, environment);
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  if (stopBy == StopBy::stdinEnd) {
    process.closeStdin();
  } else {
    process.sendSignal(SIGINT);
  }
  // The child's CPU joins the total only once it has been waited for, so the second reading must
  // come after this.
  const auto result = process.wait(60s);
  return Run{counter(result.out), endedChildrenCpu() - before, result.out.size()};
}

double serverAlone(pid_t server, double seconds) {
  const double before = cpuOf(server);
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  return cpuOf(server) - before;
}

Capture capture(pid_t server, const std::vector<std::string>& argv, const Environment& environment,
                double seconds) {
  const double before = cpuOf(server);
  const auto ran = run(argv, environment, countVFrames, StopBy::stdinEnd, seconds);
  if (!ran) {
    std::fprintf(stderr, "X11 benchmark: %s is missing\n", argv[0].c_str());
    std::exit(1);
  }
  return {ran->pictures, ran->cpu, cpuOf(server) - before};
}

// Takes the text between the first "id": and the next comma, so {"id":42,"width":1920} gives 42.
// This relies on no space after the colon.
std::string displayId(const std::string& sharecap, const Environment& environment) {
  const std::string listing = testing::runProcess({sharecap, "list"}, environment).out;
  const auto at = listing.find("\"id\":");
  if (at == std::string::npos) {
    std::fprintf(stderr, "X11 benchmark: sharecap lists no display\n");
    std::exit(1);
  }
  const auto start = at + 5;
  return listing.substr(start, listing.find(',', start) - start);
}

std::string spread(std::vector<double> values, int digits) {
  std::sort(values.begin(), values.end());
  const auto text = [digits](double v) {
    char buffer[64];
    std::snprintf(buffer, sizeof buffer, "%.*f", digits, v);
    return std::string(buffer);
  };
  // The list must not be empty. For 1, 2, 3, 4 this picks 3, where median gives 2.5.
  return text(values[values.size() / 2]) + " (" + text(values.front()) + " to " +
         text(values.back()) + ")";
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  const std::size_t n = values.size();
  return n % 2 == 1 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

}  // namespace sharecap::bench
