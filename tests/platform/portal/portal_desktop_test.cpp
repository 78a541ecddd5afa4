// The sharecap program on a private headless GNOME Wayland desktop: the listing, captures through
// the portal's dialog and without it, a refused dialog, a still screen, the end of input while the
// dialog is open, and the compositor going away. The tests of one session run in order, sharing
// it: the second capture relies on the first one's restore token.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <turbojpeg.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "bounded_handover.h"
#include "child_process.h"
#include "frame_parser.h"
#include "platform/portal/portal_service.h"
#include "platform/portal/wayland_outputs.h"
#include "private_gnome_session.h"
#include "private_sound_server.h"
#include "scripted_portal.h"
#include "tone.h"

namespace sharecap::testing {
namespace {

using namespace std::chrono_literals;

// The name mutter gives its first virtual monitor.
constexpr const char* kMonitorName = "Meta-0";

struct Rgb {
  int r = 0, g = 0, b = 0;
};

Rgb parseColour(const std::string& hex) {
  return {std::stoi(hex.substr(0, 2), nullptr, 16), std::stoi(hex.substr(2, 2), nullptr, 16),
          std::stoi(hex.substr(4, 2), nullptr, 16)};
}

// A decoded 'V' picture.
struct Picture {
  int width = 0;
  int height = 0;
  std::vector<unsigned char> rgb;
  Rgb at(int x, int y) const {
    const std::size_t i = (static_cast<std::size_t>(y) * width + x) * 3;
    return {rgb[i], rgb[i + 1], rgb[i + 2]};
  }
};

Picture decode(const std::vector<std::uint8_t>& jpeg) {
  Picture picture;
  tjhandle decoder = tjInitDecompress();
  int subsampling = 0, colourspace = 0;
  if (tjDecompressHeader3(decoder, jpeg.data(), jpeg.size(), &picture.width, &picture.height,
                          &subsampling, &colourspace) == 0) {
    picture.rgb.resize(static_cast<std::size_t>(picture.width) * picture.height * 3);
    if (tjDecompress2(decoder, jpeg.data(), jpeg.size(), picture.rgb.data(), picture.width, 0,
                      picture.height, TJPF_RGB, 0) != 0) {
      picture = {};
    }
  }
  tjDestroy(decoder);
  return picture;
}

// True when the picture shows `colour` in its middle and near its corners (JPEG is lossy).
bool shows(const Picture& picture, const std::string& colour) {
  if (picture.width < 16 || picture.height < 16) return false;
  const Rgb want = parseColour(colour);
  for (const auto& [x, y] : {std::pair{picture.width / 2, picture.height / 2}, std::pair{4, 4},
                             std::pair{picture.width - 5, picture.height - 5}}) {
    const Rgb got = picture.at(x, y);
    if (std::abs(got.r - want.r) > 24 || std::abs(got.g - want.g) > 24 ||
        std::abs(got.b - want.b) > 24) {
      return false;
    }
  }
  return true;
}

std::vector<Picture> pictures(const tools::ParsedStream& stream) {
  std::vector<Picture> out;
  for (const auto& frame : stream.frames) {
    if (frame.kind == 'V') out.push_back(decode(frame.payload));
  }
  return out;
}

std::string errorText(const tools::ParsedStream& stream) {
  for (const auto& frame : stream.frames) {
    if (frame.kind == 'E') return std::string(frame.payload.begin(), frame.payload.end());
  }
  return "";
}

std::uint32_t monitorId() { return platform::portal::outputId(kMonitorName); }

// Under ThreadSanitizer the reports from inside GLib and PipeWire, which it cannot follow, are
// suppressed in the sharecap processes.
std::string tsanOptions() {
  const char* options = std::getenv("TSAN_OPTIONS");
  return std::string(options != nullptr ? options : "") +
         " suppressions=" SHARECAP_TSAN_SUPPRESSIONS;
}

// The environment of a sharecap process on `session`.
std::map<std::string, std::string> sharecapEnvironment(const PrivateGnomeSession& session,
                                                       const std::string& stateHome = "") {
  auto env = session.environment(stateHome);
  env["TSAN_OPTIONS"] = tsanOptions();
  return env;
}

std::vector<std::string> captureDisplay() {
  return {SHARECAP_PATH, "capture", "display", std::to_string(monitorId()), "10", "640", "0"};
}

// Answers the dialog with monitor `row` and Share, retrying as a user would until the capture
// runs (the dialog takes a few seconds to appear on a loaded machine).
bool shareThroughTheDialog(PrivateGnomeSession& session, ChildProcess& capture, int row = 0) {
  for (int attempt = 0; attempt < 12; ++attempt) {
    if (capture.waitForStderr("STARTED\n", 2000ms)) return true;
    session.chooseMonitorAndShare(row);
  }
  return capture.waitForStderr("STARTED\n", 2000ms);
}

class WaylandDesktop : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { session_ = new PrivateGnomeSession("2040c0"); }
  static void TearDownTestSuite() {
    delete session_;
    session_ = nullptr;
  }
  void SetUp() override { ASSERT_TRUE(session_->ready()) << session_->log(); }
  // The state folder that keeps the restore tokens of the tests that share it.
  static std::string sharedState() { return session_->folder() + "/state"; }

  static PrivateGnomeSession* session_;
};
PrivateGnomeSession* WaylandDesktop::session_ = nullptr;

TEST_F(WaylandDesktop, ListsTheMonitorWithAStableIdAndNoWindows) {
  const auto first =
      runProcess({SHARECAP_PATH, "list"}, sharecapEnvironment(*session_), {}, 15000ms);
  ASSERT_TRUE(first.exited);
  EXPECT_EQ(first.status, 0) << first.out << first.err;
  EXPECT_EQ(first.err, "");
  const auto listing = nlohmann::json::parse(first.out);
  ASSERT_EQ(listing["displays"].size(), 1u) << first.out;
  EXPECT_EQ(listing["displays"][0]["id"], monitorId());
  EXPECT_EQ(listing["displays"][0]["name"], "1");
  EXPECT_EQ(listing["displays"][0]["width"], PrivateGnomeSession::kWidth);
  EXPECT_EQ(listing["displays"][0]["height"], PrivateGnomeSession::kHeight);
  // Without an X display the portal offers no windows, and none can be captured.
  EXPECT_EQ(listing["windows"], nlohmann::json::array());
  // Standard input stays open: the failure, not the end of input, ends the process.
  ChildProcess windowCapture({SHARECAP_PATH, "capture", "window", "4242", "10", "640", "0"},
                             sharecapEnvironment(*session_));
  const auto window = windowCapture.wait(15000ms);
  EXPECT_EQ(window.status, 2);
  EXPECT_EQ(errorText(tools::parseFrames(window.out)), "La finestra non è più disponibile");
  EXPECT_EQ(window.err, "");
}

// Values of the environment that reach the Wayland, D-Bus and token code: a clear failed query or
// the listing, never an abort (the Wayland library may say why on standard error). WAYLAND_DISPLAY
// is given as a name in the runtime folder here, so that XDG_RUNTIME_DIR reaches the library.
TEST_F(WaylandDesktop, OddEnvironmentValuesGiveAClearErrorOrTheDefault) {
  const std::string huge(16000, 'x');
  const std::string notUtf8 = "/tmp/\xff\xfe\xc3";
  auto base = sharecapEnvironment(*session_);
  base["SHARECAP_BACKEND"] = "portal";
  base["WAYLAND_DISPLAY"] = std::filesystem::path(base["WAYLAND_DISPLAY"]).filename().string();
  struct Case {
    const char* variable;
    std::string value;
    bool listed;  // else a failed content query
  };
  const std::vector<Case> cases = {
      {"WAYLAND_DISPLAY", "", false},         {"WAYLAND_DISPLAY", huge, false},
      {"WAYLAND_DISPLAY", notUtf8, false},    {"XDG_RUNTIME_DIR", "", false},
      {"XDG_RUNTIME_DIR", "/" + huge, false}, {"XDG_RUNTIME_DIR", notUtf8, false},
      {"XDG_STATE_HOME", "", true},           {"XDG_STATE_HOME", "/" + huge, true},
      {"XDG_STATE_HOME", notUtf8, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.variable) + " of " + std::to_string(c.value.size()) + " bytes");
    auto environment = base;
    environment[c.variable] = c.value;
    const auto result = runProcess({SHARECAP_PATH, "list"}, environment, {}, 15000ms);
    ASSERT_TRUE(result.exited) << "signal " << result.signal;
    if (c.listed) {
      EXPECT_EQ(result.status, 0);
      EXPECT_EQ(result.out.rfind("{\"displays\":[{", 0), 0u) << result.out.substr(0, 200);
    } else {
      EXPECT_EQ(result.status, 2);
      EXPECT_EQ(result.out.rfind("ERROR ", 0), 0u) << result.out.substr(0, 200);
    }
  }
}

TEST_F(WaylandDesktop, AFirstCaptureAsksThroughTheDialogAndShowsTheScreen) {
  // A damaged token (a UUID with a line feed, as an editor leaves it) is thrown away: the dialog
  // shows, and the new token replaces it.
  const std::string token =
      sharedState() + "/sharecap/display-" + std::to_string(monitorId()) + ".token";
  std::filesystem::create_directories(sharedState() + "/sharecap");
  std::ofstream(token) << "0f8fad5b-d9cb-469f-a165-70867728950e\n";
  ChildProcess capture(captureDisplay(), sharecapEnvironment(*session_, sharedState()));
  ASSERT_TRUE(shareThroughTheDialog(*session_, capture)) << session_->log();
  ASSERT_TRUE(capture.waitForStdout(1000, 10000ms));  // the first picture
  capture.closeStdin();
  const double closedAt = capture.elapsed();
  const auto result = capture.wait(10000ms);
  EXPECT_EQ(result.status, 0);
  EXPECT_LT(result.seconds - closedAt, 3.0);
  EXPECT_EQ(result.err, "STARTED\n");
  const auto stream = tools::parseFrames(result.out);
  EXPECT_FALSE(stream.corrupt);
  const auto shown = pictures(stream);
  ASSERT_FALSE(shown.empty());
  EXPECT_EQ(shown.back().width, 640);
  EXPECT_EQ(shown.back().height, 360);
  // The last picture: the first ones may still show the dialog going away.
  EXPECT_TRUE(shows(shown.back(), "2040c0"));

  // The restore token is kept for this monitor, for the user alone.
  struct stat info;
  ASSERT_EQ(stat(token.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  EXPECT_EQ(info.st_size, 36);
}

TEST_F(WaylandDesktop, ASecondCaptureNeedsNoDialogAndSendsOnlyChanges) {
  ChildProcess capture(captureDisplay(), sharecapEnvironment(*session_, sharedState()));
  // No click: the kept token lets the portal start at once.
  ASSERT_TRUE(capture.waitForStderr("STARTED\n", 15000ms)) << session_->log();
  ASSERT_TRUE(capture.waitForStdout(1000, 10000ms));
  // A still screen: at 10 pictures a second a stream that sent without a change would send 20.
  std::this_thread::sleep_for(2000ms);
  ASSERT_TRUE(session_->paint("e0a010"));
  std::this_thread::sleep_for(1000ms);
  capture.closeStdin();
  const auto result = capture.wait(10000ms);
  EXPECT_EQ(result.status, 0);
  const auto shown = pictures(tools::parseFrames(result.out));
  ASSERT_GE(shown.size(), 2u);
  EXPECT_LE(shown.size(), 6u);
  EXPECT_TRUE(shows(shown.front(), "2040c0"));
  EXPECT_TRUE(shows(shown.back(), "e0a010"));
  ASSERT_TRUE(session_->paint("2040c0"));
}

// GLib ignores SIGPIPE under the portal's D-Bus connection; a parent that closes standard output
// still ends the capture on its first picture, by SIGPIPE, as the contract says.
TEST_F(WaylandDesktop, AClosedStandardOutputEndsTheCaptureBySigpipe) {
  ChildOptions options;
  options.stdoutReaderGone = true;
  ChildProcess capture(captureDisplay(), sharecapEnvironment(*session_, sharedState()), options);
  ASSERT_TRUE(capture.waitForStderr("STARTED\n", 15000ms)) << session_->log();
  ASSERT_TRUE(session_->paint("e0a010"));
  const auto result = capture.wait(10000ms);
  ASSERT_TRUE(session_->paint("2040c0"));
  EXPECT_FALSE(result.timedOut);
  EXPECT_FALSE(result.exited);
  EXPECT_EQ(result.signal, SIGPIPE);
}

TEST_F(WaylandDesktop, AMovingScreenComesAtNoMoreThanTheFrameRate) {
  ChildProcess capture(
      {SHARECAP_PATH, "capture", "display", std::to_string(monitorId()), "5", "320", "0"},
      sharecapEnvironment(*session_, sharedState()));
  ASSERT_TRUE(capture.waitForStderr("STARTED\n", 15000ms)) << session_->log();
  const double startedAt = capture.elapsed();
  ASSERT_TRUE(session_->animate());
  std::this_thread::sleep_for(3000ms);
  capture.closeStdin();
  const double seconds = capture.elapsed() - startedAt;
  const auto result = capture.wait(10000ms);
  ASSERT_TRUE(session_->paint("2040c0"));
  EXPECT_EQ(result.status, 0);
  const auto shown = pictures(tools::parseFrames(result.out));
  // The screen changes on every frame of the compositor; at most 5 pictures a second come out,
  // give or take the first one.
  EXPECT_LE(static_cast<double>(shown.size()), 5 * seconds + 2);
  EXPECT_GE(shown.size(), 3u);
}

// The portal spends the kept permission at Start and keeps it anew in its answer: a capture whose
// input ends while that Start is under way lets it finish, so the next one needs no dialog. The
// moments of the end are spread over the handshake (process start, bus, CreateSession,
// SelectSources, Start).
TEST_F(WaylandDesktop, EndOfInputDuringTheTokenHandshakeKeepsThePermission) {
  for (const int delayMs : {20, 60, 100, 140, 180, 240, 320, 420}) {
    SCOPED_TRACE("input ended after " + std::to_string(delayMs) + " ms");
    ChildProcess capture(captureDisplay(), sharecapEnvironment(*session_, sharedState()));
    std::this_thread::sleep_for(std::chrono::milliseconds(delayMs));
    capture.closeStdin();
    const double closedAt = capture.elapsed();
    const auto result = capture.wait(10000ms);
    EXPECT_EQ(result.status, 0) << errorText(tools::parseFrames(result.out));
    EXPECT_LT(result.seconds - closedAt, 3.0);
  }
  ChildProcess capture(captureDisplay(), sharecapEnvironment(*session_, sharedState()));
  const bool started = capture.waitForStderr("STARTED\n", 15000ms);
  EXPECT_TRUE(started) << "the permission was lost";
  // Leave the session as the next tests need it: a kept token, no dialog open.
  if (!started) {
    ASSERT_TRUE(shareThroughTheDialog(*session_, capture)) << session_->log();
  }
  capture.closeStdin();
  EXPECT_EQ(capture.wait(10000ms).status, 0);
}

// WirePlumber dying takes the stream's link with it; no picture would ever come. The capture ends
// with an error once the stream has stayed unlinked for a few seconds.
TEST_F(WaylandDesktop, TheSessionManagerDyingEndsTheCaptureWithAnError) {
  ChildProcess capture(captureDisplay(), sharecapEnvironment(*session_, sharedState()));
  ASSERT_TRUE(capture.waitForStderr("STARTED\n", 15000ms)) << session_->log();
  ASSERT_TRUE(capture.waitForStdout(1000, 10000ms));
  session_->killSessionManager();
  const auto result = capture.wait(20000ms);
  ASSERT_TRUE(session_->startSessionManager());
  EXPECT_FALSE(result.timedOut);
  EXPECT_EQ(result.status, 2);
  const auto stream = tools::parseFrames(result.out);
  ASSERT_FALSE(stream.frames.empty());
  EXPECT_EQ(stream.frames.back().kind, 'E');
  EXPECT_EQ(errorText(stream), "the screen cast stream was unlinked and not linked again");
  // Give the new session manager a moment before the next capture.
  std::this_thread::sleep_for(1000ms);
}

// A session manager that comes back at once links the stream again: the capture goes on.
TEST_F(WaylandDesktop, ASessionManagerThatComesBackKeepsTheCapture) {
  ChildProcess capture(captureDisplay(), sharecapEnvironment(*session_, sharedState()));
  ASSERT_TRUE(capture.waitForStderr("STARTED\n", 15000ms)) << session_->log();
  ASSERT_TRUE(capture.waitForStdout(1000, 10000ms));
  session_->killSessionManager();
  ASSERT_TRUE(session_->startSessionManager());
  std::this_thread::sleep_for(8000ms);
  ASSERT_TRUE(session_->paint("e0a010"));
  std::this_thread::sleep_for(1000ms);
  capture.closeStdin();
  const auto result = capture.wait(10000ms);
  ASSERT_TRUE(session_->paint("2040c0"));
  EXPECT_EQ(result.status, 0);
  const auto stream = tools::parseFrames(result.out);
  EXPECT_EQ(errorText(stream), "");
  const auto shown = pictures(stream);
  ASSERT_FALSE(shown.empty());
  EXPECT_TRUE(shows(shown.back(), "e0a010"));
}

// In this process: the portal service itself, with the token the first capture kept.
TEST_F(WaylandDesktop, AStalledReaderHoldsAtMostQueueDepthPicturesAndDeliveryResumes) {
  for (const auto& [key, value] : session_->environment()) {
    if (key == "XDG_RUNTIME_DIR" || key == "WAYLAND_DISPLAY" || key == "DBUS_SESSION_BUS_ADDRESS") {
      setenv(key.c_str(), value.c_str(), 1);
    }
  }
  platform::portal::PortalService service(
      platform::portal::RestoreTokenStore(sharedState() + "/sharecap"), nullptr);
  platform::StreamConfiguration configuration;
  configuration.width = 320;
  configuration.height = 180;
  configuration.minimumFrameInterval = {1, 30};
  configuration.queueDepth = 3;
  ASSERT_TRUE(session_->animate());
  expectBoundedHandover(service,
                        platform::DisplayFilter{{monitorId(), PrivateGnomeSession::kWidth,
                                                 PrivateGnomeSession::kHeight},
                                                platform::ApplicationRule::excluding,
                                                {},
                                                {}},
                        configuration);
  ASSERT_TRUE(session_->paint("2040c0"));
}

// With sound asked for as well, while another application plays: the dialog waits for the user
// for a few seconds, then is cancelled, and not one block of sound has left the process.
TEST_F(WaylandDesktop, ACancelledDialogIsARefusedPermissionAndSendsNothing) {
  PrivateSoundServer sound;
  ASSERT_TRUE(sound.ready()) << sound.log();
  const pid_t player =
      spawnOrphan({SHARECAP_TONE_PLAYER_PATH, "440", "0.3", "60"}, sound.environment());
  ASSERT_GT(player, 0);
  for (const char* audio : {"0", "1"}) {
    SCOPED_TRACE(std::string("audio ") + audio);
    TempDir state;  // no token: the dialog shows
    auto command = captureDisplay();
    command.back() = audio;
    auto environment = sharecapEnvironment(*session_, state.path());
    environment.merge(sound.environment());
    ChildProcess capture(command, environment);
    std::this_thread::sleep_for(3000ms);  // nobody answers yet
    // Cancel is clicked, as a user would, until the refusal comes out (the dialog takes a few
    // seconds to appear on a loaded machine).
    for (int attempt = 0; attempt < 12; ++attempt) {
      session_->cancelDialog();
      if (capture.waitForStdout(1, 1500ms)) break;
      std::this_thread::sleep_for(1500ms);
    }
    const auto result = capture.wait(10000ms);
    EXPECT_TRUE(result.exited);
    EXPECT_EQ(result.status, 2);
    EXPECT_EQ(result.err, "");
    const auto stream = tools::parseFrames(result.out);
    ASSERT_EQ(stream.frames.size(), 1u) << "frames before the refusal";
    EXPECT_EQ(errorText(stream), "PERMISSION_DENIED");
  }
  ::kill(player, SIGKILL);
}

TEST_F(WaylandDesktop, TheShareEndedFromTheDesktopStopsTheCaptureWithAnError) {
  ChildProcess capture(captureDisplay(), sharecapEnvironment(*session_, sharedState()));
  ASSERT_TRUE(capture.waitForStderr("STARTED\n", 15000ms)) << session_->log();
  ASSERT_TRUE(capture.waitForStdout(1000, 10000ms));
  EXPECT_EQ(session_->endShares(), 1);
  const auto result = capture.wait(15000ms);
  EXPECT_TRUE(result.exited);
  EXPECT_EQ(result.status, 2);
  const auto stream = tools::parseFrames(result.out);
  ASSERT_FALSE(stream.frames.empty());
  EXPECT_EQ(stream.frames.back().kind, 'E');
}

// Last of this session: GNOME's portal backend does not survive a client that leaves while its
// dialog is open, even when the client closes its session first.
TEST_F(WaylandDesktop, EndOfInputWhileTheDialogIsOpenEndsTheCaptureAtOnce) {
  TempDir state;
  ChildProcess capture(captureDisplay(), sharecapEnvironment(*session_, state.path()));
  std::this_thread::sleep_for(3000ms);  // the dialog is up, waiting for the user
  capture.closeStdin();
  const double closedAt = capture.elapsed();
  const auto result = capture.wait(10000ms);
  EXPECT_TRUE(result.exited);
  EXPECT_EQ(result.status, 0);
  EXPECT_LT(result.seconds - closedAt, 3.0);
  EXPECT_EQ(result.out, "");
  EXPECT_EQ(result.err, "");
}

// Two monitors; the client's colour is on the first.
class WaylandTwoMonitors : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { session_ = new PrivateGnomeSession("10c040", 2); }
  static void TearDownTestSuite() {
    delete session_;
    session_ = nullptr;
  }
  void SetUp() override {
    ASSERT_NE(session_, nullptr);
    ASSERT_TRUE(session_->ready()) << session_->log();
  }
  static PrivateGnomeSession* session_;
};
PrivateGnomeSession* WaylandTwoMonitors::session_ = nullptr;

TEST_F(WaylandTwoMonitors, TheMonitorChosenInTheDialogIsCapturedAndKeepsTheToken) {
  const std::uint32_t first = platform::portal::outputId("Meta-0");
  const std::uint32_t second = platform::portal::outputId("Meta-1");
  TempDir state;
  // The second monitor is asked for; the user picks the first in the dialog.
  ChildProcess capture(
      {SHARECAP_PATH, "capture", "display", std::to_string(second), "10", "640", "0"},
      sharecapEnvironment(*session_, state.path()));
  ASSERT_TRUE(shareThroughTheDialog(*session_, capture, 0)) << session_->log();
  ASSERT_TRUE(capture.waitForStdout(1000, 10000ms));
  capture.closeStdin();
  const auto result = capture.wait(10000ms);
  EXPECT_EQ(result.status, 0);
  const auto shown = pictures(tools::parseFrames(result.out));
  ASSERT_FALSE(shown.empty());
  EXPECT_TRUE(shows(shown.back(), "10c040"));
  const std::string folder = state.path() + "/sharecap/display-";
  struct stat info;
  EXPECT_EQ(stat((folder + std::to_string(first) + ".token").c_str(), &info), 0);
  EXPECT_NE(stat((folder + std::to_string(second) + ".token").c_str(), &info), 0);
}

// A restore token is kept under a display only when the portal's answer tells which monitor was
// picked. KDE's Start answer gives the stream's size alone, which both monitors here share: no
// token is kept then (one passed in is spent and goes), so the next capture shows the dialog
// rather than, silently, the other screen. The answers come from a scripted portal; the outputs
// from this session's compositor.
TEST_F(WaylandTwoMonitors, ATokenIsKeptOnlyUnderTheMonitorThatTheAnswerNames) {
  const std::uint32_t first = platform::portal::outputId("Meta-0");
  const std::uint32_t second = platform::portal::outputId("Meta-1");
  const std::string kept = "6a2f41a3-c54c-fce8-32d2-0324e1c32e22";
  const std::string earlier = "0f8fad5b-d9cb-469f-a165-70867728950e";
  struct Case {
    const char* what;
    std::string stream;  // the stream's properties in Start's answer
    std::uint32_t asked;
    bool earlierToken;  // a token of the asked display is passed
    std::vector<std::uint32_t> keeping;
  };
  const std::vector<Case> cases = {
      {"the second's place and size",
       R"(, "position": [1280, 0], "size": [1280, 720])",
       first,
       false,
       {second}},
      {"the second's place alone", R"(, "position": [1280, 0])", first, false, {second}},
      {"a size that both have", R"(, "size": [1280, 720])", second, false, {}},
      {"a size that both have, for a kept token", R"(, "size": [1280, 720])", first, true, {}},
      {"nothing", "", first, false, {}},
      {"a place of neither", R"(, "position": [5000, 0], "size": [1280, 720])", first, false, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ScriptedPortal portal(R"({"start": {"restore_token": ")" + kept +
                          R"(", "streams": [{"node": 42)" + c.stream + "}]}}");
    ASSERT_TRUE(portal.ready());
    TempDir state;
    const std::string folder = state.path() + "/sharecap/display-";
    if (c.earlierToken) {
      std::filesystem::create_directories(state.path() + "/sharecap");
      std::ofstream(folder + std::to_string(c.asked) + ".token") << earlier;
    }
    auto environment = sharecapEnvironment(*session_, state.path());
    environment["DBUS_SESSION_BUS_ADDRESS"] = portal.busAddress();
    ChildProcess capture(
        {SHARECAP_PATH, "capture", "display", std::to_string(c.asked), "10", "640", "0"},
        environment);
    // This portal has no PipeWire: the capture ends right after the answer.
    const auto result = capture.wait(15000ms);
    EXPECT_EQ(result.status, 2) << result.out << result.err;
    for (const std::uint32_t display : {first, second}) {
      const bool wanted = std::find(c.keeping.begin(), c.keeping.end(), display) != c.keeping.end();
      std::ifstream file(folder + std::to_string(display) + ".token");
      std::string token;
      std::getline(file, token);
      EXPECT_EQ(token, wanted ? kept : "") << "display " << display;
    }
  }
}

// The user swaps the monitors' places: GNOME ends the screen cast from its side, and the capture
// ends with an error instead of going on without pictures. The places are swapped back after.
TEST_F(WaylandTwoMonitors, MonitorsThatSwapPlacesEndTheCaptureWithAnError) {
  TempDir state;
  ChildProcess capture({SHARECAP_PATH, "capture", "display",
                        std::to_string(platform::portal::outputId("Meta-0")), "10", "640", "0"},
                       sharecapEnvironment(*session_, state.path()));
  ASSERT_TRUE(shareThroughTheDialog(*session_, capture, 0)) << session_->log();
  ASSERT_TRUE(capture.waitForStdout(1000, 10000ms));
  ASSERT_TRUE(session_->swapPlaces("Meta-0", "Meta-1"));
  const auto result = capture.wait(15000ms);
  EXPECT_TRUE(session_->swapPlaces("Meta-0", "Meta-1"));
  EXPECT_FALSE(result.timedOut);
  EXPECT_EQ(result.status, 2);
  const auto stream = tools::parseFrames(result.out);
  ASSERT_FALSE(stream.frames.empty());
  EXPECT_EQ(stream.frames.back().kind, 'E') << errorText(stream);
}

// The user turns the captured monitor off: the compositor keeps the cast going without pictures,
// and withdraws the output from the Wayland connection. The capture ends with the display's error.
// The second monitor goes for good; the first stays for the next test.
TEST_F(WaylandTwoMonitors, AMonitorTurnedOffEndsItsCaptureWithAnError) {
  const std::uint32_t second = platform::portal::outputId("Meta-1");
  TempDir state;
  ChildProcess capture(
      {SHARECAP_PATH, "capture", "display", std::to_string(second), "10", "640", "0"},
      sharecapEnvironment(*session_, state.path()));
  ASSERT_TRUE(shareThroughTheDialog(*session_, capture, 1)) << session_->log();
  ASSERT_TRUE(session_->turnOff("Meta-1"));
  const auto result = capture.wait(15000ms);
  EXPECT_FALSE(result.timedOut);
  EXPECT_EQ(result.status, 2);
  const auto stream = tools::parseFrames(result.out);
  ASSERT_FALSE(stream.frames.empty());
  EXPECT_EQ(stream.frames.back().kind, 'E');
  const std::string name = session_->environment().at("WAYLAND_DISPLAY");
  EXPECT_EQ(errorText(stream), "Display " + std::to_string(second) + " of Wayland display \"" +
                                   name + "\" is no longer available");
}

// Last of this session.
TEST_F(WaylandTwoMonitors, TheCompositorGoingAwayStopsTheCaptureWithAnError) {
  TempDir state;
  ChildProcess capture(captureDisplay(), sharecapEnvironment(*session_, state.path()));
  ASSERT_TRUE(shareThroughTheDialog(*session_, capture)) << session_->log();
  ASSERT_TRUE(capture.waitForStdout(1000, 10000ms));
  session_->killCompositor();
  const auto result = capture.wait(15000ms);
  EXPECT_TRUE(result.exited);
  EXPECT_EQ(result.status, 2);
  const auto stream = tools::parseFrames(result.out);
  ASSERT_FALSE(stream.frames.empty());
  EXPECT_EQ(stream.frames.back().kind, 'E');
  const auto shown = pictures(stream);
  ASSERT_FALSE(shown.empty());
  EXPECT_TRUE(shows(shown.back(), "10c040"));
}

TEST(WaylandWithoutPortal, NoSessionBusIsAFailedContentQuery) {
  TempDir dir;
  const auto result =
      runProcess({SHARECAP_PATH, "list"},
                 {{"SHARECAP_BACKEND", "portal"},
                  {"DBUS_SESSION_BUS_ADDRESS", "unix:path=" + dir.path() + "/no-bus"},
                  {"DISPLAY", ""},
                  {"TSAN_OPTIONS", tsanOptions()}},
                 {}, 15000ms);
  EXPECT_EQ(result.status, 2);
  EXPECT_EQ(result.out.rfind("ERROR ", 0), 0u) << result.out;
  EXPECT_EQ(result.out.back(), '\n');
  EXPECT_EQ(result.err, "");
}

}  // namespace
}  // namespace sharecap::testing
