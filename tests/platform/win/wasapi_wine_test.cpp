// The Windows sound source under wine, as a parent sees it: sharecap-win-sound-sim.exe (the
// simulated pictures with the Windows sound) and sharecap.exe on a private sound server. Wine has
// no loopback, so the tests pick the capture endpoint (SHARECAP_TEST_SOUND_ENDPOINT=capture), which
// wine's pulse driver gives the sink's monitor (PULSE_SOURCE) where another process plays a tone.
#include <gtest/gtest.h>
#include <signal.h>

#include <nlohmann/json.hpp>
#include <thread>

#include "child_process.h"
#include "live_capture.h"
#include "private_sound_server.h"
#include "private_x_server.h"
#include "tone.h"

namespace sharecap::testing {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr const char* kProgram = SHARECAP_WIN_SOUND_SIM_PATH;
const std::string kWine = "/usr/lib/wine/wine64";
const std::string kSharecapExe = std::string(SHARECAP_WIN_BIN) + "/sharecap.exe";
constexpr double kRate = 48000;
constexpr std::size_t kFramesPerSecond = 48000;
// 10 ms of 16-bit stereo at 48 kHz.
constexpr std::size_t kBlockBytes = 480 * 4;

class WasapiWineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(sound_.ready()) << sound_.log();
    sound_.useInThisProcess();
    environment_ = sound_.environment();
    environment_["PULSE_SOURCE"] = "sharecap_test.monitor";
    environment_["SHARECAP_TEST_SOUND_ENDPOINT"] = "capture";
    ASSERT_NO_FATAL_FAILURE(display_ = firstDisplay({kProgram}, environment_));
    // Another application's tone, heard on the sink before the capture starts.
    player_ = spawnOrphan({SHARECAP_TONE_PLAYER_PATH, "1000", "0.4", "60"}, sound_.environment());
    ASSERT_GT(player_, 0);
    ASSERT_TRUE(waitUntilHeard(15));
  }
  void TearDown() override {
    if (player_ > 0) kill(player_, SIGKILL);
  }
  // The id of the first display that `program` lists.
  static std::string firstDisplay(std::vector<std::string> program,
                                  const std::map<std::string, std::string>& environment) {
    program.push_back("list");
    const auto listing = runProcess(program, environment);
    const auto document = nlohmann::json::parse(listing.out, nullptr, false);
    EXPECT_FALSE(document.is_discarded()) << listing.out << listing.err;
    if (document.is_discarded() || document["displays"].empty()) return "0";
    return std::to_string(document["displays"][0]["id"].get<std::uint32_t>());
  }
  // Checks that `sound` carries the other process's tone at its level on both channels.
  static void expectTone(const Sound& sound) {
    ASSERT_GT(sound.left.size(), kFramesPerSecond * 3 / 2);
    for (const auto* side : {&sound.left, &sound.right}) {
      const std::span<const float> steady(side->data() + kFramesPerSecond / 2, kFramesPerSecond);
      EXPECT_NEAR(toneAmplitude(steady, 1000, kRate), 0.4, 0.05);
      EXPECT_LT(toneAmplitude(steady, 440, kRate), 0.02);
    }
  }
  std::vector<std::string> captureCommand() const {
    return {kProgram, "capture", "display", display_, "5", "320", "1"};
  }
  // Waits until the capture has sent sound; false (with the test's failure) when it does not.
  static void waitForSound(LiveCapture& capture) {
    const auto started = Clock::now();
    while (soundOf(capture.frames()).left.empty()) {
      ASSERT_LT(Clock::now() - started, 20s) << "no sound came; " << capture.standardError();
      ASSERT_TRUE(errorText(capture.frames()).empty()) << errorText(capture.frames());
      std::this_thread::sleep_for(20ms);
    }
  }

  PrivateSoundServer sound_;
  std::map<std::string, std::string> environment_;
  std::string display_;
  pid_t player_ = -1;
};

// Three seconds of the capture endpoint: the other process's 1000 Hz tone at its level on both
// channels, in 'A' frames of 10 ms each, as much sound as time passed; end of input still stops
// the capture promptly.
TEST_F(WasapiWineTest, TheCaptureEndpointCarriesAnotherProcesssTone) {
  LiveCapture capture(captureCommand(), environment_);
  ASSERT_NO_FATAL_FAILURE(waitForSound(capture));
  std::this_thread::sleep_for(3s);
  const auto stopping = Clock::now();
  EXPECT_EQ(capture.finish(), 0);
  EXPECT_LT(Clock::now() - stopping, 3s);
  const Sound sound = soundOf(capture.frames());
  for (const std::size_t size : sound.payloadSizes) ASSERT_EQ(size, kBlockBytes);
  ASSERT_GT(sound.left.size(), kFramesPerSecond * 5 / 2);
  const double seconds =
      static_cast<double>(sound.framesAt(2500ms) - sound.framesAt(500ms)) / kFramesPerSecond;
  EXPECT_NEAR(seconds, 2.0, 2.0 * 0.1);
  expectTone(sound);
}

// The source's own tests (wasapi_source_test.exe: its contract as an AudioSource) on this
// endpoint.
TEST_F(WasapiWineTest, TheSourceKeepsItsContract) {
  auto environment = environment_;
  environment.insert({{"WINEPREFIX", SHARECAP_WINE_PREFIX},
                      {"WINEDEBUG", "-all"},
                      {"WINEDLLOVERRIDES", "mscoree,mshtml="}});
  const auto result = runProcess({kWine, std::string(SHARECAP_WIN_BIN) + "/wasapi_source_test.exe"},
                                 environment, {}, 120s);
  EXPECT_TRUE(result.exited && result.status == 0) << result.out << result.err;
}

// sharecap.exe, the program on the Windows desktop, with sound: the tone beside its pictures of a
// display (on a private X server, in the tests' wine session).
TEST_F(WasapiWineTest, SharecapExeCarriesTheToneBesideItsPictures) {
  PrivateXServer x;
  ASSERT_TRUE(x.running()) << x.failure();
  auto environment = environment_;
  environment.insert({{"WINEPREFIX", SHARECAP_WINE_PREFIX},
                      {"WINEDEBUG", "-all"},
                      {"WINEDLLOVERRIDES", "mscoree,mshtml="},
                      {"DISPLAY", x.display()}});
  const std::string display = firstDisplay({kWine, kSharecapExe}, environment);
  LiveCapture capture({kWine, kSharecapExe, "capture", "display", display, "5", "320", "1"},
                      environment);
  ASSERT_NO_FATAL_FAILURE(waitForSound(capture));
  std::this_thread::sleep_for(2s);
  EXPECT_EQ(capture.finish(), 0);
  EXPECT_GT(capture.pictureCount(), 0u);
  expectTone(soundOf(capture.frames()));
}

// A sound server that goes away mid-capture (wine's endpoint then only falls silent) ends the
// capture with an 'E' frame and status 2.
TEST_F(WasapiWineTest, TheSoundServerGoingAwayEndsTheCaptureWithAnErrorFrame) {
  LiveCapture capture(captureCommand(), environment_);
  ASSERT_NO_FATAL_FAILURE(waitForSound(capture));
  sound_.kill();
  EXPECT_EQ(capture.waitForExit(20s), 2);
  EXPECT_FALSE(errorText(capture.frames()).empty());
}

// Without the test setting the source asks for the render endpoint's loopback, which wine does
// not have: the capture fails with an 'E' frame and records nothing, rather than falling back to
// the capture endpoint (on a real machine, a microphone).
TEST_F(WasapiWineTest, WithoutTheTestSettingTheCaptureEndpointIsNeverRecorded) {
  auto environment = environment_;
  environment.erase("SHARECAP_TEST_SOUND_ENDPOINT");
  LiveCapture capture(captureCommand(), environment);
  EXPECT_EQ(capture.waitForExit(20s), 2);
  EXPECT_FALSE(errorText(capture.frames()).empty());
  EXPECT_TRUE(soundOf(capture.frames()).left.empty());
}

}  // namespace
}  // namespace sharecap::testing
