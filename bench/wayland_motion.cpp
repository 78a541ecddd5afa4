// What a picture costs sharecap on a GNOME Wayland desktop (its own private headless session):
// typing against full motion, and full motion against a bare libjpeg-turbo encode of the same
// picture, side by side in one run.
//
// Usage: wayland_motion_bench [--rounds N] [SECONDS [SHARECAP...]]
//
// With sharecap programs named (another build's, for a before and after), each is measured in
// turn on the same session; without, the one of this build. The programs are measured in N
// interleaved rounds (default 3; each round takes them in the other order than the one before),
// and each figure is the median over the rounds, with its lowest and highest beside it.
//
// The session's 1280 x 720 monitor shows the benchmark picture (its top-left 1280 x 720). The
// first capture answers the portal's dialog and keeps its restore token; then, for SECONDS each
// (default 10), `sharecap capture display ID 30 1280 0` captures the screen while a client types
// one 8 x 14 glyph 30 times a second over the picture, and while it scrolls the picture by 4 rows
// 30 times a second. CPU per picture is the process's (user + system, all threads) over the
// pictures it wrote, from one second after the start on; the compositor's readback costs the
// same whoever reads the stream and is not counted. The bare encode is tjCompress2 of the same
// 1280 x 720 picture (BGRA, 4:2:0, quality 70), in this process, timed before, between and after
// each program's two captures; a round's full motion is set against the middle one of its three,
// and against the same encode at a capture's pace of 30 a second, timed after the captures.
#include <fcntl.h>
#include <sys/wait.h>
#include <time.h>
#include <turbojpeg.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "child_process.h"
#include "platform/portal/wayland_outputs.h"
#include "ppm_picture.h"
#include "private_gnome_session.h"

namespace {

using namespace std::chrono_literals;
using sharecap::testing::cpuOf;
using sharecap::testing::PrivateGnomeSession;

constexpr int kWidth = PrivateGnomeSession::kWidth;
constexpr int kHeight = PrivateGnomeSession::kHeight;

// A sharecap capture whose standard output is read by a thread that counts 'V' frames.
class Capture {
 public:
  Capture(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env) {
    int in[2], out[2], err[2];
    if (pipe(in) != 0 || pipe(out) != 0 || pipe(err) != 0) std::abort();
    pid_ = fork();
    if (pid_ == 0) {
      dup2(in[0], 0);
      dup2(out[1], 1);
      dup2(err[1], 2);
      for (int fd : {in[0], in[1], out[0], out[1], err[0], err[1]}) close(fd);
      for (const auto& [name, value] : env) setenv(name.c_str(), value.c_str(), 1);
      std::vector<char*> args;
      for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
      args.push_back(nullptr);
      execv(args[0], args.data());
      _exit(127);
    }
    close(in[0]);
    close(out[1]);
    close(err[1]);
    stdin_ = in[1];
    reader_ = std::thread([this, fd = out[0]] { count(fd); });
    errReader_ = std::thread([this, fd = err[0]] {
      char buffer[256];
      ssize_t n;
      while ((n = read(fd, buffer, sizeof buffer)) > 0) {
        if (std::string(buffer, static_cast<std::size_t>(n)).find("STARTED") != std::string::npos) {
          started_ = true;
        }
      }
      close(fd);
    });
  }
  ~Capture() { stop(); }

  bool waitStarted(std::chrono::milliseconds timeout) {
    const auto end = std::chrono::steady_clock::now() + timeout;
    while (!started_ && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(20ms);
    return started_;
  }
  pid_t pid() const { return pid_; }
  long pictures() const { return pictures_; }

  void stop() {
    if (pid_ <= 0) return;
    close(stdin_);
    int status = 0;
    waitpid(pid_, &status, 0);
    pid_ = -1;
    reader_.join();
    errReader_.join();
  }

 private:
  void count(int fd) {
    std::vector<unsigned char> buffer(1 << 20);
    std::size_t have = 0;
    std::size_t skip = 0;  // payload bytes still to pass over
    for (;;) {
      const ssize_t n = read(fd, buffer.data() + have, buffer.size() - have);
      if (n <= 0) break;
      have += static_cast<std::size_t>(n);
      std::size_t at = 0;
      for (;;) {
        if (skip > 0) {
          const std::size_t passed = std::min(skip, have - at);
          skip -= passed;
          at += passed;
          if (skip > 0) break;
        }
        if (have - at < 5) break;
        const std::size_t length = (std::size_t{buffer[at + 1]} << 24) |
                                   (std::size_t{buffer[at + 2]} << 16) |
                                   (std::size_t{buffer[at + 3]} << 8) | buffer[at + 4];
        if (buffer[at] == 'V') ++pictures_;
        at += 5;
        skip = length;
      }
      std::copy(buffer.begin() + static_cast<long>(at), buffer.begin() + static_cast<long>(have),
                buffer.begin());
      have -= at;
    }
    close(fd);
  }

  pid_t pid_ = -1;
  int stdin_ = -1;
  std::thread reader_;
  std::thread errReader_;
  std::atomic<bool> started_{false};
  std::atomic<long> pictures_{0};
};

struct Figure {
  long pictures = 0;
  double cpu = 0;
  double perPicture() const { return pictures > 0 ? 1000 * cpu / pictures : 0; }
};

Figure measure(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env,
               double seconds) {
  Capture capture(argv, env);
  if (!capture.waitStarted(20s)) {
    std::fprintf(stderr, "wayland_motion: the capture did not start\n");
    std::exit(1);
  }
  std::this_thread::sleep_for(1s);
  const double cpu0 = cpuOf(capture.pid());
  const long pictures0 = capture.pictures();
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  Figure figure;
  figure.cpu = cpuOf(capture.pid()) - cpu0;
  figure.pictures = capture.pictures() - pictures0;
  capture.stop();
  return figure;
}

double threadCpuMs() {
  timespec now{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) * 1e3 + static_cast<double>(now.tv_nsec) / 1e6;
}

// CPU milliseconds of one tjCompress2 of the picture's top-left 1280 x 720: encoded again and
// again, or `paced` at a capture's pace of 30 a second (each encode after the rest of its
// 1/30 s slot idle, as a capture's encodes come).
double bareEncode(const sharecap::testing::BgraPicture& picture, bool paced = false) {
  tjhandle handle = tjInitCompress();
  const unsigned long capacity = tjBufSize(kWidth, kHeight, TJSAMP_420);
  unsigned char* buffer = tjAlloc(static_cast<int>(capacity));
  const int times = paced ? 60 : 200;
  const auto slot = std::chrono::nanoseconds(1'000'000'000 / 30);
  auto deadline = std::chrono::steady_clock::now();
  double cpu = 0;
  for (int i = 0; i < times; ++i) {
    if (paced) {
      deadline += slot;
      std::this_thread::sleep_until(deadline);
    }
    const double begin = threadCpuMs();
    unsigned char* out = buffer;
    unsigned long size = capacity;
    tjCompress2(handle, picture.pixels->data(), kWidth, picture.width * 4, kHeight, TJPF_BGRA, &out,
                &size, TJSAMP_420, 70, TJFLAG_NOREALLOC);
    cpu += threadCpuMs() - begin;
  }
  tjFree(buffer);
  tjDestroy(handle);
  return cpu / times;
}

// The median of the values, with their lowest and highest: "median (low to high)".
std::string spread(std::vector<double> values, const char* format) {
  std::sort(values.begin(), values.end());
  const auto text = [format](double v) {
    char buffer[32];
    std::snprintf(buffer, sizeof buffer, format, v);
    return std::string(buffer);
  };
  return text(values[values.size() / 2]) + " (" + text(values.front()) + " to " +
         text(values.back()) + ")";
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  int rounds = 3;
  if (args.size() >= 2 && args[0] == "--rounds") {
    rounds = std::max(std::atoi(args[1].c_str()), 1);
    args.erase(args.begin(), args.begin() + 2);
  }
  const double seconds = !args.empty() ? std::atof(args[0].c_str()) : 10.0;
  const auto picture = sharecap::testing::loadPpmAsBgra(SHARECAP_BENCH_PICTURE);
  if (!picture || picture->width < kWidth || picture->height < kHeight) {
    std::fprintf(stderr, "wayland_motion: cannot read %s\n", SHARECAP_BENCH_PICTURE);
    return 1;
  }
  PrivateGnomeSession session("202020");
  if (!session.ready() || !session.showPicture(SHARECAP_BENCH_PICTURE)) {
    std::fprintf(stderr, "wayland_motion: no desktop\n%s\n", session.log().c_str());
    return 1;
  }
  const auto env = session.environment(session.folder() + "/state");
  std::vector<std::string> programs;
  for (std::size_t i = 1; i < args.size(); ++i) programs.push_back(args[i]);
  if (programs.empty()) programs.emplace_back(SHARECAP_PATH);
  const auto captureBy = [](const std::string& program) {
    return std::vector<std::string>{
        program,   "capture",
        "display", std::to_string(sharecap::platform::portal::outputId("Meta-0")),
        "30",      std::to_string(kWidth),
        "0"};
  };
  {  // The dialog, once: the token it leaves lets the measured captures start without it.
    Capture first(captureBy(programs.front()), env);
    for (int attempt = 0; attempt < 12 && !first.waitStarted(2000ms); ++attempt) {
      session.chooseMonitorAndShare();
    }
    if (!first.waitStarted(2000ms)) {
      std::fprintf(stderr, "wayland_motion: the dialog was not answered\n");
      return 1;
    }
  }
  std::printf(
      "GNOME (mutter, headless) %dx%d, 30 asked, %g s each, %d rounds, sharecap's own CPU\n",
      kWidth, kHeight, seconds, rounds);
  // The bare encode is timed beside every capture, since the machine's speed drifts over a run;
  // each ratio is taken against the bare encodes of its own round.
  struct Round {
    Figure typing, motion;
    double bare = 0, paced = 0;
  };
  std::vector<std::vector<Round>> figures(programs.size());
  std::vector<double> bares, paceds;
  for (int round = 0; round < rounds; ++round) {
    for (std::size_t k = 0; k < programs.size(); ++k) {
      const std::size_t i = round % 2 == 0 ? k : programs.size() - 1 - k;
      Round r;
      const double before = bareEncode(*picture);
      session.showPicture(SHARECAP_BENCH_PICTURE);
      session.type();
      r.typing = measure(captureBy(programs[i]), env, seconds);
      const double between = bareEncode(*picture);
      session.showPicture(SHARECAP_BENCH_PICTURE);
      session.scroll();
      r.motion = measure(captureBy(programs[i]), env, seconds);
      const double after = bareEncode(*picture);
      r.paced = bareEncode(*picture, true);
      paceds.push_back(r.paced);
      std::vector<double> three{before, between, after};
      std::sort(three.begin(), three.end());
      r.bare = three[1];
      bares.insert(bares.end(), three.begin(), three.end());
      figures[i].push_back(r);
    }
  }
  session.showPicture(SHARECAP_BENCH_PICTURE);
  std::printf(
      "bare encode of the same picture: %s ms CPU; at 30 a second, as a capture encodes: %s\n",
      spread(bares, "%.2f").c_str(), spread(paceds, "%.2f").c_str());
  for (std::size_t i = 0; i < programs.size(); ++i) {
    std::vector<double> typing, motion, ratio, againstBare, againstPaced, typingPictures,
        motionPictures;
    for (const Round& r : figures[i]) {
      typing.push_back(r.typing.perPicture());
      motion.push_back(r.motion.perPicture());
      ratio.push_back(r.typing.perPicture() / r.motion.perPicture());
      againstBare.push_back(r.motion.perPicture() / r.bare);
      againstPaced.push_back(r.motion.perPicture() / r.paced);
      typingPictures.push_back(static_cast<double>(r.typing.pictures));
      motionPictures.push_back(static_cast<double>(r.motion.pictures));
    }
    std::printf("%s\n", programs[i].c_str());
    std::printf("  typing       %s pictures  %s ms CPU per picture\n",
                spread(typingPictures, "%.0f").c_str(), spread(typing, "%.2f").c_str());
    std::printf("  full motion  %s pictures  %s ms CPU per picture\n",
                spread(motionPictures, "%.0f").c_str(), spread(motion, "%.2f").c_str());
    std::printf("  typing / full motion: %s\n", spread(ratio, "%.3f").c_str());
    std::printf("  full motion / bare encode: %s; at 30 a second: %s\n",
                spread(againstBare, "%.3f").c_str(), spread(againstPaced, "%.3f").c_str());
  }
  return 0;
}
