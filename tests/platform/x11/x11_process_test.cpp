// build/bin/sharecap on private X servers, as a parent sees it: the listing, the pixels of the
// pictures, when pictures come, the cursor, and how failures end the process.
#include <gtest/gtest.h>
#include <xcb/xcb.h>

#include <iomanip>
#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>
#include <tuple>

#include "child_process.h"
#include "desktop_client.h"
#include "live_capture.h"
#include "private_x_server.h"
#include "x11_programs.h"

namespace sharecap::testing {
namespace {

using namespace std::chrono_literals;
using Args = std::vector<std::string>;

std::string id(std::uint32_t value) { return std::to_string(value); }

// The first display of `sharecap list` on the server.
std::uint32_t firstDisplay(const PrivateXServer& server) {
  const auto result = runProcess({kSharecap, "list"}, server.environment());
  const auto document = nlohmann::json::parse(result.out, nullptr, false);
  if (document.is_discarded() || document["displays"].empty()) return 0;
  return document["displays"][0]["id"].get<std::uint32_t>();
}

Args captureDisplay(std::uint32_t display, int maxWidth, const std::string& audio = "0") {
  return {kSharecap, "capture", "display", id(display), "30", std::to_string(maxWidth), audio};
}

class X11ProcessTest : public ::testing::Test {
 protected:
  void start(XServerOptions options = {}) {
    server_ = std::make_unique<PrivateXServer>(options);
    ASSERT_TRUE(server_->running()) << server_->failure();
    client_ = std::make_unique<DesktopClient>(*server_);
  }
  std::unique_ptr<PrivateXServer> server_;
  std::unique_ptr<DesktopClient> client_;
};

TEST_F(X11ProcessTest, ListShowsTheWindowsAsTheParentSeesThem) {
  start({.windowManager = true});
  const auto notes = client_->window("100 100 400 300 FF0000 title=Notes class=notes,Editor");
  client_->window("0 680 1280 40 333333 title=Panel type=dock");
  client_->window("600 100 100 60 00FF00 title=Tiny");
  client_->window("600 300 300 200 0000FF");  // no title
  ASSERT_NE(notes, 0u);
  nlohmann::json windows;
  for (int attempt = 0; attempt < 100; ++attempt) {
    const auto result = runProcess({kSharecap, "list"}, server_->environment());
    ASSERT_EQ(result.status, 0) << result.out;
    windows = nlohmann::json::parse(result.out)["windows"];
    if (!windows.empty()) break;
    std::this_thread::sleep_for(100ms);
  }
  // Only the titled layer-0 window of at least 120 x 80 passes the listing's filter.
  ASSERT_EQ(windows.size(), 1u) << windows.dump();
  EXPECT_EQ(windows[0]["id"], notes);
  EXPECT_EQ(windows[0]["title"], "Notes");
  EXPECT_EQ(windows[0]["app"], "Editor");
  EXPECT_EQ(windows[0]["width"], 400);
  EXPECT_EQ(windows[0]["height"], 300);
}

TEST_F(X11ProcessTest, ListLeavesOutTheWindowsOfTheParentsDescendants) {
  start();
  // This test is sharecap's parent; a client it starts is one of the parent's processes.
  DesktopClient helper(*server_, {.childOfTest = true});
  const auto theirs = helper.window("100 100 400 300 FF0000 title=Helper");
  const auto other = client_->window("600 100 400 300 00FF00 title=Other");
  ASSERT_NE(theirs, 0u);
  ASSERT_NE(other, 0u);
  const auto result = runProcess({kSharecap, "list"}, server_->environment());
  ASSERT_EQ(result.status, 0) << result.out;
  const auto windows = nlohmann::json::parse(result.out)["windows"];
  ASSERT_EQ(windows.size(), 1u) << windows.dump();
  EXPECT_EQ(windows[0]["id"], other);
}

TEST_F(X11ProcessTest, PicturesShowEachWindowWhereItIsAtFullSizeAndScaled) {
  start();
  client_->window("100 100 400 300 FF0000 title=Red");
  client_->window("700 300 200 200 0000FF title=Blue");
  const auto display = firstDisplay(*server_);
  ASSERT_NE(display, 0u);
  for (const int maxWidth : {1280, 640}) {
    const double scale = maxWidth / 1280.0;
    LiveCapture capture(captureDisplay(display, maxWidth), server_->environment());
    ASSERT_TRUE(capture.waitForFrames(1, 10s)) << maxWidth;
    const Picture picture = capture.lastPicture();
    ASSERT_EQ(picture.width, maxWidth);
    ASSERT_EQ(picture.height, static_cast<int>(720 * scale));
    const auto at = [&](int x, int y) {
      return picture.at(static_cast<int>(x * scale), static_cast<int>(y * scale));
    };
    EXPECT_TRUE(near(at(300, 250), 0xFF0000)) << std::hex << at(300, 250);
    EXPECT_TRUE(near(at(120, 120), 0xFF0000));
    EXPECT_TRUE(near(at(480, 380), 0xFF0000));
    EXPECT_TRUE(near(at(800, 400), 0x0000FF)) << std::hex << at(800, 400);
    EXPECT_TRUE(near(at(80, 80), 0x000000)) << std::hex << at(80, 80);
    EXPECT_TRUE(near(at(520, 420), 0x000000));
    EXPECT_TRUE(near(at(1000, 600), 0x000000));
    EXPECT_EQ(capture.finish(), 0);
  }
}

TEST(X11ProcessFallbacks, WithoutMitShmOrRandrThePicturesStillShowTheScreen) {
  // Without MIT-SHM (a remote display) pictures come through GetImage; without RandR the screen
  // is the one display.
  for (const auto& [name, options] : {std::pair{"no MIT-SHM", XServerOptions{.shm = false}},
                                      std::pair{"no RandR", XServerOptions{.randr = false}}}) {
    PrivateXServer server(options);
    ASSERT_TRUE(server.running()) << server.failure();
    DesktopClient client(server);
    ASSERT_NE(client.window("100 100 400 300 FF0000 title=Red"), 0u) << name;
    const auto listing = runProcess({kSharecap, "list"}, server.environment());
    const auto displays = nlohmann::json::parse(listing.out)["displays"];
    ASSERT_EQ(displays.size(), 1u) << name;
    EXPECT_EQ(displays[0]["width"], 1280) << name;
    EXPECT_EQ(displays[0]["height"], 720) << name;
    LiveCapture capture(captureDisplay(displays[0]["id"].get<std::uint32_t>(), 1280),
                        server.environment());
    ASSERT_TRUE(capture.waitForFrames(1, 10s)) << name;
    const Picture picture = capture.lastPicture();
    ASSERT_EQ(picture.width, 1280) << name;
    EXPECT_TRUE(near(picture.at(300, 250), 0xFF0000)) << name;
    EXPECT_TRUE(near(picture.at(50, 50), 0x000000)) << name;
    EXPECT_EQ(capture.finish(), 0) << name;
  }
}

TEST_F(X11ProcessTest, EachMonitorShowsOnlyItsPart) {
  start();
  ASSERT_TRUE(server_->addMonitor("left", 0, 0, 640, 720));
  ASSERT_TRUE(server_->addMonitor("right", 640, 0, 640, 720));
  client_->window("100 100 400 300 FF0000 title=Red");
  client_->window("740 100 400 300 00FF00 title=Green");
  for (const auto& [name, colour] : {std::pair{"left", 0xFF0000u}, {"right", 0x00FF00u}}) {
    LiveCapture capture(captureDisplay(PrivateXServer::displayId(name), 640),
                        server_->environment());
    ASSERT_TRUE(capture.waitForFrames(1, 10s)) << name;
    const Picture picture = capture.lastPicture();
    ASSERT_EQ(picture.width, 640) << name;
    ASSERT_EQ(picture.height, 720) << name;
    EXPECT_TRUE(near(picture.at(300, 250), colour))
        << name << " " << std::hex << picture.at(300, 250);
    EXPECT_TRUE(near(picture.at(50, 50), 0x000000)) << name;
    EXPECT_TRUE(near(picture.at(600, 250), 0x000000)) << name << ": the other monitor's window";
    EXPECT_EQ(capture.finish(), 0);
  }
}

TEST(X11ProcessDepths, DisplaysAndWindowsShowTheirTrueColoursAtEveryDepth) {
  // 16 bits a pixel (RGB565) and 10 bits a channel are read by the visual's masks; 24 is the
  // program's own layout. Each colour is the nearest the depth holds to the one asked for.
  struct Block {
    int x;
    std::uint32_t colour;
  };
  const Block blocks[] = {{0, 0x808080},   {100, 0xFF0000}, {200, 0x00FF00},
                          {300, 0x0000FF}, {400, 0xFFFFFF}, {500, 0x336699}};
  for (const int depth : {16, 24, 30}) {
    SCOPED_TRACE("depth " + std::to_string(depth));
    PrivateXServer server({.width = 640, .height = 360, .depth = depth});
    ASSERT_TRUE(server.running()) << server.failure();
    DesktopClient client(server);
    const auto window = client.window("20 20 600 200 000000 title=Colours");
    ASSERT_NE(window, 0u);
    for (const Block& b : blocks) {
      std::ostringstream colour;
      colour << std::hex << std::setw(6) << std::setfill('0') << b.colour;
      ASSERT_EQ(client.command("rect " + id(window) + " " + std::to_string(b.x) + " 0 100 200 " +
                               colour.str()),
                "ok");
    }
    const auto display = firstDisplay(server);
    ASSERT_NE(display, 0u);
    for (const auto& [kind, source, left, top] :
         {std::tuple{"display", display, 20, 20}, std::tuple{"window", window, 0, 0}}) {
      SCOPED_TRACE(kind);
      LiveCapture capture({kSharecap, "capture", kind, id(source), "30", "640", "0"},
                          server.environment());
      ASSERT_TRUE(capture.waitForFrames(1, 10s)) << capture.standardError();
      const Picture picture = capture.lastPicture();
      ASSERT_GT(picture.width, 0) << errorText(capture.frames());
      for (const Block& b : blocks) {
        const std::uint32_t at = picture.at(left + b.x + 50, top + 100);
        EXPECT_TRUE(near(at, b.colour, 8)) << std::hex << at << " instead of " << b.colour;
      }
      EXPECT_EQ(capture.finish(), 0);
    }
  }
}

TEST(X11ProcessDepths, AScreenOfColormapPixelsIsLeftOutOfTheListing) {
  // An 8-bit screen's pixels are colormap entries: neither it nor its windows are offered, and
  // asking for it anyway ends with an error frame.
  PrivateXServer server({.width = 640, .height = 360, .depth = 8});
  ASSERT_TRUE(server.running()) << server.failure();
  DesktopClient client(server);
  ASSERT_NE(client.window("20 20 400 200 FF0000 title=Palette"), 0u);
  const auto result = runProcess({kSharecap, "list"}, server.environment());
  ASSERT_EQ(result.status, 0) << result.out;
  const auto document = nlohmann::json::parse(result.out);
  EXPECT_TRUE(document["displays"].empty()) << result.out;
  EXPECT_TRUE(document["windows"].empty()) << result.out;
  LiveCapture capture(captureDisplay(1, 640), server.environment());
  EXPECT_EQ(capture.waitForExit(), 2);
  EXPECT_NE(errorText(capture.frames()), "");
}

TEST(X11ProcessReset, DisplayIdsSurviveAServerReset) {
  // With no client left the server resets after each sharecap run, and renumbers its atoms.
  PrivateXServer server({.resets = true});
  ASSERT_TRUE(server.running()) << server.failure();
  const auto display = firstDisplay(server);
  EXPECT_EQ(display, PrivateXServer::displayId("screen"));
  // The listing's end started a reset, during which the server takes no client: a client of the
  // test's own, let in once the reset is over, keeps it from resetting under the capture.
  xcb_connection_t* holder = nullptr;
  for (int i = 0; i < 250; ++i) {
    holder = xcb_connect(server.display().c_str(), nullptr);
    if (xcb_connection_has_error(holder) == 0) break;
    xcb_disconnect(holder);
    holder = nullptr;
    std::this_thread::sleep_for(20ms);
  }
  ASSERT_NE(holder, nullptr) << "the server took no client after its reset";
  LiveCapture capture(captureDisplay(display, 640), server.environment());
  ASSERT_TRUE(capture.waitForFrames(1, 10s)) << errorText(capture.frames());
  EXPECT_EQ(capture.lastPicture().width, 640) << errorText(capture.frames());
  EXPECT_EQ(capture.finish(), 0);
  xcb_disconnect(holder);
  EXPECT_EQ(firstDisplay(server), display);
}

// The colour at (x, y) of the capture's last picture, once it is `colour` (or the time is up).
bool showsWithin(LiveCapture& capture, int x, int y, std::uint32_t colour) {
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  while (std::chrono::steady_clock::now() < deadline) {
    if (capture.pictureCount() > 0 && near(capture.lastPicture().at(x, y), colour)) return true;
    std::this_thread::sleep_for(50ms);
  }
  return false;
}

TEST(X11ProcessLayout, CapturesOutliveModeChangesAndFitWhatRemainsOfTheirMonitor) {
  PrivateXServer server({.windowManager = true});
  ASSERT_TRUE(server.running()) << server.failure();
  DesktopClient client(server);
  // Red wherever the screen is, so that black shows the bars around a fitted picture.
  ASSERT_NE(client.window("0 0 1280 720 FF0000 title=Red override=1"), 0u);
  const std::vector<std::string> modes = {"1024x576", "640x480", "1280x720", "800x600"};
  for (const auto& mode : modes) {
    ASSERT_EQ(client.command("addmode " + mode.substr(0, mode.find('x')) + " " +
                             mode.substr(mode.find('x') + 1)),
              "ok");
  }
  struct Case {
    const char* name;
    int x, width;  // of a monitor laid over the screen's full height; 0 wide: the whole screen
    // Where the last picture, made of the 800 x 600 screen, is red and where black; (-1, -1)
    // when the monitor is no longer there and the capture ends with an error.
    int redX, blackX;
  };
  const Case cases[] = {
      // 800 x 600 fitted into 1280 x 720 is 960 x 720 from x = 160.
      {"whole screen", 0, 0, 640, 80},
      // 240 x 600 remain (80 x 480 at 640 x 480), fitted into 720 x 720: 288 x 720 from x = 216.
      {"monitor cut by the mode", 560, 720, 360, 50},
      {"monitor beyond the mode", 900, 380, -1, -1},
  };
  for (const Case& c : cases) {
    ASSERT_EQ(runWithDisplay(server, {"xrandr", "--output", "screen", "--mode", "1280x720"}), 0);
    std::uint32_t display = PrivateXServer::displayId("screen");
    if (c.width > 0) {
      ASSERT_TRUE(server.addMonitor(c.name, c.x, 0, c.width, 720)) << c.name;
      display = PrivateXServer::displayId(c.name);
    }
    const int width = c.width > 0 ? c.width : 1280;
    LiveCapture capture(captureDisplay(display, width), server.environment());
    ASSERT_TRUE(capture.waitForFrames(1, 10s)) << c.name << errorText(capture.frames());
    for (const auto& mode : modes) {
      ASSERT_EQ(runWithDisplay(server, {"xrandr", "--output", "screen", "--mode", mode}), 0);
      std::this_thread::sleep_for(200ms);
    }
    if (c.redX < 0) {
      EXPECT_EQ(capture.waitForExit(), 2) << c.name;
      EXPECT_EQ(errorText(capture.frames()), "Display " + id(display) + " of X display \"" +
                                                 server.display() + "\" is no longer available")
          << c.name;
    } else {
      EXPECT_TRUE(showsWithin(capture, c.redX, 360, 0xFF0000)) << c.name;
      const Picture picture = capture.lastPicture();
      EXPECT_TRUE(near(picture.at(c.blackX, 360), 0x000000)) << c.name;
      EXPECT_EQ(capture.finish(), 0) << c.name << errorText(capture.frames());
      // Every picture is whole and of the configured size.
      for (const auto& f : capture.frames()) {
        if (f.frame.kind != 'V') continue;
        const Picture p = decodeJpeg(f.frame.payload);
        EXPECT_EQ(p.width, width) << c.name;
        EXPECT_EQ(p.height, 720) << c.name;
      }
    }
    if (c.width > 0) server.removeMonitor(c.name);
  }
}

TEST_F(X11ProcessTest, AStillScreenSendsNothingNewAndAChangeComesPromptly) {
  start();
  const auto window = client_->window("100 100 400 300 FF0000 title=Still");
  LiveCapture capture(captureDisplay(firstDisplay(*server_), 640), server_->environment());
  ASSERT_TRUE(capture.waitForFrames(1, 10s));
  std::this_thread::sleep_for(1s);
  EXPECT_EQ(capture.pictureCount(), 1u) << "pictures of a screen where nothing changed";

  const auto before = std::chrono::steady_clock::now();
  ASSERT_EQ(client_->command("fill " + id(window) + " 00FF00"), "ok");
  ASSERT_TRUE(capture.waitForFrames(2, 10s));
  const auto arrived = capture.frames()[1].arrived;
  // One frame interval plus an encode, generously bounded for a loaded machine.
  EXPECT_LT(arrived - before, 1s);
  EXPECT_TRUE(near(capture.lastPicture().at(150, 125), 0x00FF00));
  EXPECT_EQ(capture.finish(), 0);
}

TEST_F(X11ProcessTest, TheCursorIsDrawnAtThePointer) {
  start();
  const auto window = client_->window("400 200 400 300 0000FF title=Blue");
  ASSERT_EQ(client_->command("cursor " + id(window)), "ok");
  ASSERT_EQ(client_->command("warp 600 350"), "ok");
  LiveCapture capture(captureDisplay(firstDisplay(*server_), 1280), server_->environment());
  ASSERT_TRUE(capture.waitForFrames(1, 10s));
  const Picture picture = capture.lastPicture();
  // The cursor is a red square of 16 pixels with its hot spot at its top-left corner.
  EXPECT_TRUE(near(picture.at(608, 358), 0xFF0000)) << std::hex << picture.at(608, 358);
  EXPECT_TRUE(near(picture.at(596, 346), 0x0000FF)) << std::hex << picture.at(596, 346);
  EXPECT_TRUE(near(picture.at(620, 370), 0x0000FF)) << std::hex << picture.at(620, 370);

  // A moved pointer is a change of its own.
  ASSERT_EQ(client_->command("warp 700 400"), "ok");
  ASSERT_TRUE(capture.waitForFrames(2, 10s));
  const Picture moved = capture.lastPicture();
  EXPECT_TRUE(near(moved.at(708, 408), 0xFF0000));
  EXPECT_TRUE(near(moved.at(608, 358), 0x0000FF));
  EXPECT_EQ(capture.finish(), 0);
}

TEST_F(X11ProcessTest, AServerThatDiesEndsTheCaptureWithAnErrorFrame) {
  start();
  const auto window = client_->window("0 0 640 360 204080 title=Moving");
  ASSERT_EQ(client_->command("animate " + id(window) + " 30"), "ok");
  LiveCapture capture(captureDisplay(firstDisplay(*server_), 640), server_->environment());
  ASSERT_TRUE(capture.waitForFrames(2, 10s));
  const std::string display = server_->display();
  server_->kill();
  EXPECT_EQ(capture.waitForExit(), 2);
  const auto frames = capture.frames();
  const std::string message = errorText(frames);
  EXPECT_NE(message.find(display), std::string::npos) << message;
}

TEST_F(X11ProcessTest, WithoutADisplayBothCommandsFailWithAnErrorLine) {
  // No server will be there: -displayfd hands out the lowest free numbers, and a display that
  // has just gone could be another test's a moment later.
  const std::string gone = ":4093";
  for (const Args& args : {Args{kSharecap, "list"}, captureDisplay(1, 640)}) {
    // Standard input stays open while the query fails, as a parent keeps it.
    ChildProcess unsetChild(args, {{"DISPLAY", ""}, {"SHARECAP_BACKEND", "x11"}});
    const auto unset = unsetChild.wait();
    EXPECT_EQ(unset.status, 2);
    EXPECT_EQ(unset.out, "ERROR No X display: DISPLAY is not set\n");
    EXPECT_EQ(unset.err, "");
    ChildProcess goneChild(args, {{"DISPLAY", gone}, {"SHARECAP_BACKEND", "x11"}});
    const auto result = goneChild.wait();
    EXPECT_EQ(result.status, 2);
    EXPECT_EQ(result.out, "ERROR Cannot open X display \"" + gone + "\"\n");
    EXPECT_EQ(result.err, "");
  }
}

TEST(X11ProcessEnvironment, ADisplayValueThatCannotBeUsedGivesAClearErrorLine) {
  // DISPLAY is outside input that reaches XCB: every value ends in the query's error line and
  // status 2, and the line shows the value as valid UTF-8, cut short.
  const std::string huge = ":" + std::string(16000, '1');
  struct Case {
    const char* name;
    std::string value;
    std::string line;
  };
  const Case cases[] = {
      {"empty", "", "ERROR No X display: DISPLAY is not set\n"},
      {"huge", huge, "ERROR Cannot open X display \"" + huge.substr(0, 64) + "\u2026\"\n"},
      {"not UTF-8", "\xFF\xFE:0", "ERROR Cannot open X display \"\uFFFD\uFFFD:0\"\n"},
      {"a control character", ":0\n1", "ERROR Cannot open X display \":0\uFFFD1\"\n"},
  };
  for (const Case& c : cases) {
    for (const Args& args : {Args{kSharecap, "list"}, captureDisplay(1, 640)}) {
      // Standard input stays open while the query fails, as a parent keeps it.
      ChildProcess child(args, {{"DISPLAY", c.value}, {"SHARECAP_BACKEND", "x11"}});
      const auto result = child.wait();
      EXPECT_EQ(result.status, 2) << c.name << " " << args[1];
      EXPECT_EQ(result.out, c.line) << c.name << " " << args[1];
      EXPECT_EQ(result.err, "") << c.name << " " << args[1];
    }
  }
}

// The rows that changed are the only ones asked for again, into buffers that take turns: every
// picture still shows every area as it was last painted, whichever buffer it came in, and so do
// the pictures after a mode change (new buffers) and after the way back. (A mode change exposes
// the window, which the server clears: only what is painted after it counts then.)
TEST(X11ProcessChangedRows, EveryPaintedAreaShowsWhereItBelongsInEveryLaterPicture) {
  PrivateXServer server;
  ASSERT_TRUE(server.running()) << server.failure();
  DesktopClient client(server);
  const auto window = client.window("0 0 1280 720 000080 title=Rows override=1");
  ASSERT_NE(window, 0u);
  ASSERT_EQ(client.command("addmode 800 600"), "ok");
  LiveCapture capture(captureDisplay(PrivateXServer::displayId("screen"), 1280),
                      server.environment());
  ASSERT_TRUE(capture.waitForFrames(1, 10s)) << errorText(capture.frames());
  struct Area {
    int x, y, width, height;
    std::uint32_t colour;
  };
  // Apart from one another, so that each area's centre keeps its own colour; the fifth repaints
  // the first, and more than three pictures pass between them (the buffers take turns).
  const Area areas[] = {
      {100, 40, 60, 20, 0xFF0000},   {704, 304, 16, 16, 0x00FF00}, {300, 600, 200, 30, 0xFFFF00},
      {1000, 100, 50, 50, 0xFF00FF}, {100, 40, 60, 20, 0x00FFFF},  {20, 680, 1240, 40, 0xFFFFFF},
      {1200, 0, 48, 640, 0xFF8000},
  };
  std::vector<Area> shown;
  const auto check = [&](const char* when, double scale, int left) {
    const Picture picture = capture.lastPicture();
    for (const Area& a : shown) {
      const int x = left + static_cast<int>((a.x + a.width / 2) * scale);
      const int y = static_cast<int>((a.y + a.height / 2) * scale);
      if (x >= picture.width - left || y >= picture.height) continue;  // beyond a smaller mode
      EXPECT_TRUE(near(picture.at(x, y), a.colour))
          << when << ": the area at " << a.x << "," << a.y << " shows " << std::hex
          << picture.at(x, y) << " instead of " << a.colour;
    }
    EXPECT_TRUE(near(
        picture.at(left + static_cast<int>(400 * scale), static_cast<int>(200 * scale)), 0x000080))
        << when;
  };
  const auto paint = [&](const Area& a, double scale, int left) {
    std::ostringstream colour;
    colour << std::hex << std::setw(6) << std::setfill('0') << a.colour;
    ASSERT_EQ(client.command("rect " + std::to_string(window) + " " + std::to_string(a.x) + " " +
                             std::to_string(a.y) + " " + std::to_string(a.width) + " " +
                             std::to_string(a.height) + " " + colour.str()),
              "ok");
    std::erase_if(shown, [&](const Area& s) { return s.x == a.x && s.y == a.y; });
    shown.push_back(a);
    ASSERT_TRUE(showsWithin(capture, left + static_cast<int>((a.x + a.width / 2) * scale),
                            static_cast<int>((a.y + a.height / 2) * scale), a.colour))
        << a.x << "," << a.y;
  };
  for (const Area& a : areas) {
    paint(a, 1.0, 0);
    check("after a paint", 1.0, 0);
  }
  // 800 x 600 fitted into 1280 x 720 is 960 x 720 from x = 160, scaled by 1.2.
  ASSERT_EQ(runWithDisplay(server, {"xrandr", "--output", "screen", "--mode", "800x600"}), 0);
  ASSERT_TRUE(showsWithin(capture, 0, 360, 0x000000)) << "no bars after the mode change";
  shown.clear();
  paint({200, 200, 40, 40, 0x80FF80}, 1.2, 160);
  paint({700, 500, 20, 20, 0xFF0000}, 1.2, 160);
  check("after the mode change", 1.2, 160);
  ASSERT_EQ(runWithDisplay(server, {"xrandr", "--output", "screen", "--mode", "1280x720"}), 0);
  ASSERT_TRUE(showsWithin(capture, 30, 360, 0x000080)) << "the bars stay after the way back";
  shown.clear();
  for (const Area& a : {Area{900, 400, 30, 30, 0x8080FF}, Area{100, 40, 60, 20, 0x804000}}) {
    paint(a, 1.0, 0);
    check("after the way back", 1.0, 0);
  }
  EXPECT_EQ(capture.finish(), 0) << errorText(capture.frames());
}

}  // namespace
}  // namespace sharecap::testing
