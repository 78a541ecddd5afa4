// build-win/bin/sharecap.exe under wine on a private Xvfb, as a Linux parent sees it (and the
// Windows backend's unit tests beside it): the listing
// of the X screen's display and of wine's windows, display and window pictures, the parent's
// windows left out (through the test window program as a Windows-side parent: a Linux parent reads
// as process 0 under wine), and the end of input. One Xvfb and one wine session serve every test.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <thread>

#include "base/name_hash.h"
#include "child_process.h"
#include "desktop_client.h"
#include "live_capture.h"
#include "private_x_server.h"

namespace sharecap::testing {
namespace {

using namespace std::chrono_literals;
using Args = std::vector<std::string>;
using Clock = std::chrono::steady_clock;

const std::string kWine = "/usr/lib/wine/wine64";
const std::string kBin = SHARECAP_WIN_BIN;
const std::string kSharecap = kBin + "/sharecap.exe";
const std::string kTestWindow = kBin + "/sharecap-test-window.exe";

class WineDesktopTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    server_ = new PrivateXServer();
    if (!server_->running()) return;
    environment_ = {{"WINEPREFIX", SHARECAP_WINE_DESKTOP_PREFIX},
                    {"WINEDEBUG", "-all"},
                    {"WINEDLLOVERRIDES", "mscoree,mshtml="},
                    {"DISPLAY", server_->display()}};
    // The session first, with every stream of it on /dev/null: a program under test would
    // otherwise hand its standard error to wine's services.
    const auto started = runProcess(
        {"/bin/sh", "-c",
         "mkdir -p \"$WINEPREFIX\" && /usr/lib/wine/wineserver -p </dev/null >/dev/null 2>&1; "
         "/usr/lib/wine/wine64 wineboot </dev/null >/dev/null 2>&1"},
        environment_, {}, 120s);
    sessionStarted_ = started.exited && started.status == 0;
  }
  static void TearDownTestSuite() {
    if (sessionStarted_) {
      runProcess({"/bin/sh", "-c", "/usr/lib/wine/wineserver -k </dev/null >/dev/null 2>&1"},
                 environment_);
    }
    delete server_;
    server_ = nullptr;
  }
  void SetUp() override {
    ASSERT_TRUE(server_->running()) << server_->failure();
    ASSERT_TRUE(sessionStarted_) << "the wine session did not start";
  }

  // Shows wine windows (X,Y,WIDTH,HEIGHT,RRGGBB,TITLE each) until the test ends.
  void showWindows(const Args& windows) {
    Args argv{kWine, kTestWindow};
    for (const auto& w : windows) argv.insert(argv.end(), {"--window", w});
    windows_.push_back(std::make_unique<ChildProcess>(argv, environment_));
    ASSERT_TRUE(windows_.back()->waitForStdout(6, 20s)) << "the test windows did not show";
  }

  // `sharecap.exe list`, until `until` holds for its document (or 10 s have passed); run by the
  // test window program with `launcher` as its arguments, when given.
  nlohmann::json list(const std::function<bool(const nlohmann::json&)>& until, Args launcher = {}) {
    Args argv{kWine};
    if (!launcher.empty()) {
      argv.push_back(kTestWindow);
      argv.insert(argv.end(), launcher.begin(), launcher.end());
      argv.insert(argv.end(), {"--", kSharecap});
    } else {
      argv.push_back(kSharecap);
    }
    argv.push_back("list");
    nlohmann::json document;
    for (int attempt = 0; attempt < 50; ++attempt) {
      const auto result = runProcess(argv, environment_, {}, 20s);
      EXPECT_EQ(result.status, 0) << result.out << result.err;
      document = nlohmann::json::parse(result.out, nullptr, false);
      if (!document.is_discarded() && until(document)) break;
      std::this_thread::sleep_for(200ms);
    }
    return document;
  }

  static std::uint32_t windowId(const nlohmann::json& document, const std::string& title) {
    for (const auto& w : document["windows"]) {
      if (w["title"] == title) return w["id"].get<std::uint32_t>();
    }
    return 0;
  }

  // A capture of `kind` `id`, optionally run by the test window program with `launcher` (its
  // arguments: --window and --child), as its parent.
  std::unique_ptr<LiveCapture> capture(const std::string& kind, std::uint32_t id, int maxWidth,
                                       const Args& launcher = {}) {
    Args argv{kWine};
    if (!launcher.empty()) {
      argv.push_back(kTestWindow);
      argv.insert(argv.end(), launcher.begin(), launcher.end());
      argv.push_back("--");
    }
    argv.insert(argv.end(), {kSharecap, "capture", kind, std::to_string(id), "10",
                             std::to_string(maxWidth), "0"});
    return std::make_unique<LiveCapture>(argv, environment_);
  }

  // Waits until the capture's newest picture passes `check`; false after 15 s.
  static bool waitForPicture(LiveCapture& live, const std::function<bool(const Picture&)>& check,
                             Picture* last = nullptr) {
    const auto deadline = Clock::now() + 15s;
    while (Clock::now() < deadline) {
      const Picture picture = live.lastPicture();
      if (last != nullptr) *last = picture;
      if (picture.width > 0 && check(picture)) return true;
      std::this_thread::sleep_for(100ms);
    }
    return false;
  }

  static PrivateXServer* server_;
  static std::map<std::string, std::string> environment_;
  static bool sessionStarted_;
  std::vector<std::unique_ptr<ChildProcess>> windows_;
};

PrivateXServer* WineDesktopTest::server_ = nullptr;
std::map<std::string, std::string> WineDesktopTest::environment_;
bool WineDesktopTest::sessionStarted_ = false;

// The backend's own unit tests (win_units_test.exe: the GPU paths' fake, the streams), which need
// the session's display for their monitors and windows.
TEST_F(WineDesktopTest, TheBackendsUnitTestsPass) {
  const auto result = runProcess({kWine, kBin + "/win_units_test.exe"}, environment_, {}, 120s);
  EXPECT_TRUE(result.exited && result.status == 0) << result.out << result.err;
}

TEST_F(WineDesktopTest, ListShowsTheXScreenAndWineWindowsWithTheirTitles) {
  showWindows({"100,100,300,200,0000FF,Notes \\u00e9", "500,300,100,60,00FF00,Tiny",
               "500,400,200,100,FF00FF,"});
  const auto document =
      list([](const nlohmann::json& d) { return windowId(d, "Notes \u00e9") != 0; });
  ASSERT_EQ(document["displays"].size(), 1u) << document.dump();
  const auto& display = document["displays"][0];
  EXPECT_EQ(display["id"], base::nameHash("\\\\.\\DISPLAY1"));
  EXPECT_EQ(display["name"], "1");
  EXPECT_EQ(display["width"], 1280);
  EXPECT_EQ(display["height"], 720);
  // Only the titled window of at least 120 x 80 passes the listing's filter.
  ASSERT_EQ(document["windows"].size(), 1u) << document.dump();
  const auto& window = document["windows"][0];
  EXPECT_EQ(window["title"], "Notes \u00e9");
  EXPECT_EQ(window["app"], "sharecap-test-window.exe");
  EXPECT_EQ(window["width"], 300);
  EXPECT_EQ(window["height"], 200);
}

TEST_F(WineDesktopTest, ListLeavesOutTheWindowsOfTheParentAndItsDescendants) {
  showWindows({"100,100,300,200,0000FF,Other"});
  // The parent is the test window program that starts sharecap.exe, with a window of its own and
  // one of a child process.
  const auto document = list([](const nlohmann::json& d) { return windowId(d, "Other") != 0; },
                             {"--window", "600,100,300,200,FF00FF,Parent", "--child",
                              "600,400,300,200,FFFF00,Descendant"});
  EXPECT_NE(windowId(document, "Other"), 0u) << document.dump();
  EXPECT_EQ(windowId(document, "Parent"), 0u) << document.dump();
  EXPECT_EQ(windowId(document, "Descendant"), 0u) << document.dump();
}

TEST_F(WineDesktopTest, DisplayPicturesShowTheXScreensColoursAndEndWithTheInput) {
  DesktopClient client(*server_);
  ASSERT_NE(client.window("0 0 640 720 FF0000 title=Red"), 0u);
  showWindows({"800,100,300,200,00FF00,Green"});
  const auto display = list([](const nlohmann::json& d) {
                         return !d["displays"].empty() && windowId(d, "Green") != 0;
                       })["displays"][0]["id"]
                           .get<std::uint32_t>();
  auto live = capture("display", display, 1280);
  Picture last;
  EXPECT_TRUE(waitForPicture(
      *live,
      [](const Picture& p) {
        return p.width == 1280 && p.height == 720 && near(p.at(320, 360), 0xFF0000) &&
               near(p.at(950, 200), 0x00FF00);
      },
      &last))
      << last.width << "x" << last.height << " " << std::hex << last.at(320, 360) << " "
      << last.at(950, 200);
  const auto closed = Clock::now();
  EXPECT_EQ(live->finish(), 0) << live->standardError();
  EXPECT_LT(Clock::now() - closed, 3s);
  EXPECT_EQ(live->standardError(), "STARTED\n");
}

TEST_F(WineDesktopTest, WindowPicturesShowTheWineWindowAtItsSizeAndScaled) {
  showWindows({"200,150,300,200,0000FF,Blue"});
  const auto id =
      windowId(list([](const nlohmann::json& d) { return windowId(d, "Blue") != 0; }), "Blue");
  ASSERT_NE(id, 0u);
  for (const int maxWidth : {1280, 150}) {
    SCOPED_TRACE(maxWidth);
    const int width = std::min(maxWidth, 300);
    auto live = capture("window", id, maxWidth);
    Picture last;
    EXPECT_TRUE(waitForPicture(
        *live,
        [width](const Picture& p) {
          return p.width == width && p.height == width * 2 / 3 &&
                 near(p.at(width / 2, width / 3), 0x0000FF);
        },
        &last))
        << last.width << "x" << last.height << " " << std::hex << last.at(width / 2, width / 3);
    EXPECT_EQ(live->finish(), 0) << live->standardError();
  }
}

TEST_F(WineDesktopTest, AWindowClosedDuringItsCaptureEndsItWithAnErrorFrame) {
  showWindows({"200,150,300,200,0000FF,Closing"});
  const auto id = windowId(
      list([](const nlohmann::json& d) { return windowId(d, "Closing") != 0; }), "Closing");
  ASSERT_NE(id, 0u);
  auto live = capture("window", id, 1280);
  ASSERT_TRUE(live->waitForFrames(1, 15s)) << live->standardError();
  windows_.back()->closeStdin();  // the test window program ends, and its window with it
  EXPECT_EQ(live->waitForExit(), 2) << live->standardError();
  const auto frames = live->frames();
  ASSERT_FALSE(frames.empty());
  EXPECT_EQ(frames.back().frame.kind, 'E');
  EXPECT_EQ(std::string(frames.back().frame.payload.begin(), frames.back().frame.payload.end()),
            "The window is no longer available");
}

TEST_F(WineDesktopTest, DisplayPicturesLeaveOutTheWindowsOfTheParentAndItsDescendants) {
  DesktopClient client(*server_);
  ASSERT_NE(client.window("0 0 1280 720 FF0000 title=Red"), 0u);
  showWindows({"700,100,300,200,00FF00,Shown"});
  const auto display = list([](const nlohmann::json& d) {
                         return !d["displays"].empty() && windowId(d, "Shown") != 0;
                       })["displays"][0]["id"]
                           .get<std::uint32_t>();
  // The parent's magenta window and its child's yellow one lie over the red X window, which wine
  // cannot render: what lies beneath is the desktop's own colour, and no magenta or yellow pixel
  // reaches a picture.
  auto live = capture("display", display, 1280,
                      {"--window", "100,100,300,200,FF00FF,Parent", "--child",
                       "100,400,300,200,FFFF00,Descendant"});
  Picture last;
  EXPECT_TRUE(waitForPicture(
      *live,
      [](const Picture& p) {
        return p.width == 1280 && near(p.at(850, 200), 0x00FF00) && near(p.at(50, 50), 0xFF0000);
      },
      &last))
      << std::hex << last.at(850, 200) << " " << last.at(50, 50);
  // A few more pictures, taken while the parent's window is surely shown.
  std::this_thread::sleep_for(1s);
  last = live->lastPicture();
  ASSERT_EQ(last.width, 1280);
  for (int y = 100; y < 600; y += 10) {
    for (int x = 100; x < 400; x += 10) {
      ASSERT_FALSE(near(last.at(x, y), 0xFF00FF)) << x << "," << y;
      ASSERT_FALSE(near(last.at(x, y), 0xFFFF00)) << x << "," << y;
    }
  }
  EXPECT_EQ(live->finish(), 0) << live->standardError();
}

}  // namespace
}  // namespace sharecap::testing
