// build/bin/sharecap with sound, as a parent sees it: a private X server for the pictures and a
// private sound server for the sound, where other applications, the parent (this test) and the
// parent's child play tones.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <csignal>
#include <nlohmann/json.hpp>
#include <optional>
#include <thread>

#include "child_process.h"
#include "live_capture.h"
#include "private_sound_server.h"
#include "private_x_server.h"
#include "tone.h"
#include "x11_programs.h"

namespace sharecap::testing {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr double kRate = 48000;
constexpr std::size_t kFramesPerSecond = 48000;

class PulseProcessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(x_.running()) << x_.failure();
    ASSERT_TRUE(sound_.ready()) << sound_.log();
    sound_.useInThisProcess();
    environment_ = x_.environment();
    for (const auto& [name, value] : sound_.environment()) environment_[name] = value;
    const auto listing = runProcess({kSharecap, "list"}, environment_);
    const auto document = nlohmann::json::parse(listing.out, nullptr, false);
    ASSERT_FALSE(document.is_discarded()) << listing.out;
    ASSERT_FALSE(document["displays"].empty());
    display_ = std::to_string(document["displays"][0]["id"].get<std::uint32_t>());
  }
  void TearDown() override {
    for (const pid_t orphan : orphans_) kill(orphan, SIGKILL);
  }
  // A tone of another application: a process that is no descendant of this test.
  void playElsewhere(double frequency, double amplitude, double seconds) {
    const pid_t player = spawnOrphan({SHARECAP_TONE_PLAYER_PATH, std::to_string(frequency),
                                      std::to_string(amplitude), std::to_string(seconds)},
                                     sound_.environment());
    ASSERT_GT(player, 0);
    orphans_.push_back(player);
  }
  std::vector<std::string> captureCommand() const {
    return {kSharecap, "capture", "display", display_, "30", "320", "1"};
  }

  // A server that resets between the listing and the capture, as a bare X login does.
  PrivateXServer x_{XServerOptions{.resets = true}};
  PrivateSoundServer sound_;
  std::map<std::string, std::string> environment_;
  std::string display_;
  std::vector<pid_t> orphans_;
};

// Ten seconds of a display with sound: another application's 1000 Hz tone comes out at its level
// and for the whole ten seconds, while the tones of the parent (this test, the capture's parent)
// and of the parent's child are left out.
TEST_F(PulseProcessTest, OtherApplicationsAreHeardAndTheParentIsNot) {
  playElsewhere(1000, 0.4, 60);
  std::jthread parentTone([](std::stop_token stop) { playTone(440, 0.3, 60, stop); });
  ChildProcess childTone({SHARECAP_TONE_PLAYER_PATH, "550", "0.3", "60"}, sound_.environment());
  std::this_thread::sleep_for(500ms);

  LiveCapture capture(captureCommand(), environment_);
  // The null sink's first block may take two seconds to come.
  const auto started = Clock::now();
  for (;;) {
    const auto frames = capture.frames();
    if (std::any_of(frames.begin(), frames.end(),
                    [](const TimedFrame& f) { return f.frame.kind == 'A'; })) {
      break;
    }
    ASSERT_LT(Clock::now() - started, 15s) << "no sound came";
    ASSERT_TRUE(errorText(frames).empty()) << errorText(frames);
    std::this_thread::sleep_for(20ms);
  }
  std::this_thread::sleep_for(10500ms);
  EXPECT_EQ(capture.finish(), 0);
  const Sound sound = soundOf(capture.frames());

  // The sound keeps time: the frames that came over ten seconds hold ten seconds of sound.
  const double seconds =
      static_cast<double>(sound.framesAt(10s) - sound.framesAt(0s)) / kFramesPerSecond;
  EXPECT_NEAR(seconds, 10.0, 10.0 * 0.02);
  ASSERT_GT(sound.left.size(), kFramesPerSecond * 3);
  for (const auto* side : {&sound.left, &sound.right}) {
    const std::span<const float> steady(side->data() + kFramesPerSecond / 2, kFramesPerSecond * 2);
    EXPECT_NEAR(toneAmplitude(steady, 1000, kRate), 0.4, 0.05);
    EXPECT_LT(toneAmplitude(steady, 440, kRate), 0.02) << "the parent's tone";
    EXPECT_LT(toneAmplitude(steady, 550, kRate), 0.02) << "the parent's child's tone";
  }
}

// A three-second capture carries another application's tone for at least 2.6 of its seconds,
// from its first half second on, also while the parent's own tone plays and is left out (then the
// sound is a mix of the other streams). Measured in 10 ms steps, so that a player that a loaded
// machine starves for a moment costs only the moment.
TEST_F(PulseProcessTest, AThreeSecondCaptureCarriesTheOtherApplicationsToneThroughout) {
  playElsewhere(1000, 0.4, 60);
  ASSERT_TRUE(waitUntilHeard(15));
  for (const bool parentPlays : {false, true}) {
    SCOPED_TRACE(parentPlays ? "the parent's tone left out" : "the other tone alone");
    std::optional<std::jthread> parentTone;
    if (parentPlays) {
      parentTone.emplace([](std::stop_token stop) { playTone(440, 0.3, 60, stop); });
      std::this_thread::sleep_for(500ms);
    }
    LiveCapture capture(captureCommand(), environment_);
    const auto started = Clock::now();
    while (capture.standardError().find("STARTED\n") == std::string::npos) {
      ASSERT_LT(Clock::now() - started, 20s) << "the capture did not start";
      std::this_thread::sleep_for(10ms);
    }
    std::this_thread::sleep_for(3s);
    EXPECT_EQ(capture.finish(), 0);
    const Sound sound = soundOf(capture.frames());
    constexpr std::size_t kStep = kFramesPerSecond / 100;
    std::size_t heard = 0;
    std::size_t heardEarly = 0;
    for (std::size_t from = 0; from + kStep <= sound.left.size(); from += kStep) {
      const std::span<const float> step(sound.left.data() + from, kStep);
      if (std::abs(toneAmplitude(step, 1000, kRate) - 0.4) > 0.1) continue;
      ++heard;
      if (from < kFramesPerSecond / 2) ++heardEarly;
    }
    EXPECT_GE(static_cast<double>(heard) / 100, 2.6) << "seconds of the tone";
    EXPECT_GE(heardEarly, 45u) << "10 ms steps of the first half second with the tone";
    if (parentPlays && sound.left.size() > kFramesPerSecond * 2) {
      const std::span<const float> steady(sound.left.data() + kFramesPerSecond / 2,
                                          kFramesPerSecond * 3 / 2);
      EXPECT_LT(toneAmplitude(steady, 440, kRate), 0.02) << "the parent's tone";
    }
  }
}

TEST_F(PulseProcessTest, TheSoundServerGoingAwayEndsTheCaptureWithAnErrorFrame) {
  playElsewhere(1000, 0.4, 30);
  LiveCapture capture(captureCommand(), environment_);
  const auto started = Clock::now();
  while (soundOf(capture.frames()).left.empty()) {
    ASSERT_LT(Clock::now() - started, 15s) << "no sound came";
    std::this_thread::sleep_for(20ms);
  }
  sound_.kill();
  EXPECT_EQ(capture.waitForExit(), 2);
  EXPECT_FALSE(errorText(capture.frames()).empty());
}

// A socket that takes connections and never says a word, as a hung sound server would.
class DeafSocket {
 public:
  explicit DeafSocket(const std::string& path)
      : fd_(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    path.copy(address.sun_path, sizeof address.sun_path - 1);
    // The kernel completes each connection in the backlog; nothing is ever read or written.
    listening_ = bind(fd_, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0 &&
                 listen(fd_, 16) == 0;
  }
  ~DeafSocket() { close(fd_); }
  DeafSocket(const DeafSocket&) = delete;
  DeafSocket& operator=(const DeafSocket&) = delete;
  bool listening() const { return listening_; }

 private:
  int fd_;
  bool listening_ = false;
};

TEST_F(PulseProcessTest, ASoundServerThatNeverAnswersFailsTheStartWithinSeconds) {
  TempDir dir;
  DeafSocket deaf(dir.path() + "/native");
  ASSERT_TRUE(deaf.listening());
  auto environment = environment_;
  environment["PULSE_SERVER"] = "unix:" + dir.path() + "/native";
  const auto started = Clock::now();
  LiveCapture capture(captureCommand(), environment);
  EXPECT_EQ(capture.waitForExit(30s), 2);
  EXPECT_LT(Clock::now() - started, 15s);
  EXPECT_EQ(errorText(capture.frames()), "Timeout");
  EXPECT_EQ(capture.standardError(), "");

  // End of input while the start waits for the server still stops the capture at once.
  LiveCapture waiting(captureCommand(), environment);
  std::this_thread::sleep_for(1000ms);
  const auto closed = Clock::now();
  EXPECT_EQ(waiting.finish(), 0);
  EXPECT_LT(Clock::now() - closed, 3s);
}

// Values of the environment that libpulse reads: a clear error, or the server that PULSE_SERVER
// names, and never an abort inside the library.
TEST_F(PulseProcessTest, OddEnvironmentValuesGiveAClearErrorOrTheDefault) {
  const std::string huge(16000, 'x');
  const std::string notUtf8 = "/tmp/\xff\xfe\xc3";
  struct Case {
    const char* variable;
    std::string value;
    std::string error;  // the 'E' message; empty: the capture runs
  };
  // An empty PULSE_SERVER is no address: libpulse looks in the runtime folder, an empty one here.
  TempDir runtime;
  const std::vector<Case> cases = {
      {"PULSE_SERVER", "", "Connection refused"},
      {"PULSE_SERVER", huge, "Invalid server"},
      {"PULSE_SERVER", "unix:/" + huge, "Invalid server"},
      {"PULSE_SERVER", "unix:" + notUtf8, "Connection refused"},
      {"XDG_RUNTIME_DIR", "", ""},
      {"XDG_RUNTIME_DIR", "/" + huge, ""},
      {"XDG_RUNTIME_DIR", notUtf8, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.variable) + " of " + std::to_string(c.value.size()) + " bytes");
    auto environment = environment_;
    environment["XDG_RUNTIME_DIR"] = runtime.path();
    environment["HOME"] = runtime.path();
    environment[c.variable] = c.value;
    LiveCapture capture(captureCommand(), environment);
    if (!c.error.empty()) {
      EXPECT_EQ(capture.waitForExit(30s), 2);
      EXPECT_EQ(errorText(capture.frames()), c.error);
      continue;
    }
    const auto started = Clock::now();
    while (capture.standardError().find("STARTED\n") == std::string::npos &&
           Clock::now() - started < 20s) {
      std::this_thread::sleep_for(20ms);
    }
    EXPECT_NE(capture.standardError().find("STARTED\n"), std::string::npos);
    EXPECT_EQ(errorText(capture.frames()), "");
    EXPECT_EQ(capture.finish(), 0);
  }
}

TEST_F(PulseProcessTest, WithoutASoundServerTheCaptureFailsWithTheServersError) {
  sound_.kill();
  LiveCapture capture(captureCommand(), environment_);
  EXPECT_EQ(capture.waitForExit(), 2);
  EXPECT_EQ(errorText(capture.frames()), "Connection refused");
  EXPECT_EQ(capture.standardError(), "");
}

}  // namespace
}  // namespace sharecap::testing
