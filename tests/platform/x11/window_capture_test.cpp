// `sharecap capture window` on private X servers, with and without a reparenting window manager:
// the window's own pixels when it is covered or partly off-screen, a fixed picture size across a
// resize, no pictures while it is minimised, an error once it is destroyed, and live pictures
// after every kind of reparent.
#include <gtest/gtest.h>

#include <functional>
#include <nlohmann/json.hpp>
#include <thread>

#include "child_process.h"
#include "desktop_client.h"
#include "live_capture.h"
#include "private_x_server.h"
#include "x11_programs.h"

namespace sharecap::testing {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

std::string id(std::uint32_t value) { return std::to_string(value); }

// Waits until `sharecap list` names the window (a window manager takes a moment to manage it).
bool listed(const PrivateXServer& server, std::uint32_t window) {
  for (int attempt = 0; attempt < 100; ++attempt) {
    const auto result = runProcess({kSharecap, "list"}, server.environment());
    const auto document = nlohmann::json::parse(result.out, nullptr, false);
    if (!document.is_discarded()) {
      for (const auto& w : document["windows"]) {
        if (w["id"] == window) return true;
      }
    }
    std::this_thread::sleep_for(100ms);
  }
  return false;
}

// Polls the newest picture until `ok` holds for it; false after `timeout`.
template <typename Predicate>
bool waitForPicture(LiveCapture& capture, Predicate ok, std::chrono::milliseconds timeout = 10s) {
  const auto deadline = Clock::now() + timeout;
  while (Clock::now() < deadline) {
    const Picture picture = capture.lastPicture();
    if (picture.width > 0 && ok(picture)) return true;
    std::this_thread::sleep_for(30ms);
  }
  return false;
}

// True when the picture is `colour` at each of the points, given as fractions of its size.
bool shows(const Picture& p, std::uint32_t colour,
           std::initializer_list<std::pair<double, double>> points) {
  for (const auto& [fx, fy] : points) {
    if (!near(p.at(static_cast<int>(fx * (p.width - 1)), static_cast<int>(fy * (p.height - 1))),
              colour)) {
      return false;
    }
  }
  return true;
}

// True when some pixel of the picture (every other one looked at) is `colour`.
bool hasColour(const Picture& p, std::uint32_t colour) {
  for (int y = 0; y < p.height; y += 2) {
    for (int x = 0; x < p.width; x += 2) {
      if (near(p.at(x, y), colour, 40)) return true;
    }
  }
  return false;
}

// Corners, edges and centre.
constexpr std::initializer_list<std::pair<double, double>> kAllOver = {
    {0.02, 0.03}, {0.98, 0.03}, {0.02, 0.97}, {0.98, 0.97}, {0.5, 0.5}, {0.5, 0.03}, {0.98, 0.5}};

struct Desktop {
  const char* name;
  bool windowManager;
  friend std::ostream& operator<<(std::ostream& out, const Desktop& d) { return out << d.name; }
};

class WindowCaptureTest : public ::testing::TestWithParam<Desktop> {
 protected:
  void SetUp() override {
    server_ =
        std::make_unique<PrivateXServer>(XServerOptions{.windowManager = GetParam().windowManager});
    ASSERT_TRUE(server_->running()) << server_->failure();
    client_ = std::make_unique<DesktopClient>(*server_);
  }

  // Maps a window and starts capturing it at 10 pictures a second, at most 1000 wide.
  std::uint32_t startOn(const std::string& description) {
    const std::uint32_t window = client_->window(description);
    if (window == 0 || !listed(*server_, window)) return 0;
    capture_ = std::make_unique<LiveCapture>(
        std::vector<std::string>{kSharecap, "capture", "window", id(window), "10", "1000", "0"},
        server_->environment());
    return window;
  }

  std::string command(const std::string& line) { return client_->command(line); }

  std::unique_ptr<PrivateXServer> server_;
  std::unique_ptr<DesktopClient> client_;
  std::unique_ptr<LiveCapture> capture_;
};

TEST_P(WindowCaptureTest, ACoveredOrPartlyOffScreenWindowShowsAllOfItsOwnPixels) {
  const auto window = startOn("100 100 400 200 FF0000 title=Red");
  ASSERT_NE(window, 0u);
  const auto cover = client_->window("50 50 600 400 0000FF title=Cover");
  ASSERT_NE(cover, 0u);
  ASSERT_EQ(command("sync"), "ok");
  ASSERT_TRUE(waitForPicture(*capture_, [](const Picture& p) {
    return p.width == 400 && p.height == 200 && shows(p, 0xFF0000, kAllOver);
  })) << "the first picture shows the covered window";

  // Painted while covered: the new colour comes, and nothing of the cover.
  ASSERT_EQ(command("fill " + id(window) + " 00FF00"), "ok");
  EXPECT_TRUE(waitForPicture(*capture_, [](const Picture& p) {
    return p.width == 400 && p.height == 200 && shows(p, 0x00FF00, kAllOver);
  })) << "painted while covered";

  // Moved so that most of it is beyond the screen's right and bottom edges (1280 x 720).
  ASSERT_EQ(command("move " + id(window) + " 1180 650"), "ok");
  ASSERT_EQ(command("fill " + id(window) + " FFFF00"), "ok");
  EXPECT_TRUE(waitForPicture(*capture_, [](const Picture& p) {
    return p.width == 400 && p.height == 200 && shows(p, 0xFFFF00, kAllOver);
  })) << "partly off-screen";
  EXPECT_EQ(capture_->finish(), 0);
}

TEST_P(WindowCaptureTest, AResizedWindowIsFittedIntoTheSizeOfTheStart) {
  const auto window = startOn("100 100 400 200 FF0000 title=Red");
  ASSERT_NE(window, 0u);
  ASSERT_TRUE(waitForPicture(*capture_, [](const Picture& p) {
    return p.width == 400 && p.height == 200 && shows(p, 0xFF0000, kAllOver);
  }));
  // 200 x 200 fitted into 400 x 200: centred, black bars left and right.
  ASSERT_EQ(command("resize " + id(window) + " 200 200"), "ok");
  EXPECT_TRUE(waitForPicture(*capture_, [](const Picture& p) {
    return p.width == 400 && p.height == 200 &&
           shows(p, 0xFF0000, {{0.3, 0.05}, {0.5, 0.5}, {0.7, 0.95}}) &&
           shows(p, 0x000000, {{0.05, 0.5}, {0.2, 0.05}, {0.95, 0.5}, {0.8, 0.95}});
  })) << "fitted and centred";
  // 800 x 200, twice as wide: scaled down to 400 x 100, bars above and below.
  ASSERT_EQ(command("resize " + id(window) + " 800 200"), "ok");
  ASSERT_EQ(command("fill " + id(window) + " 0000FF"), "ok");
  EXPECT_TRUE(waitForPicture(*capture_, [](const Picture& p) {
    return p.width == 400 && p.height == 200 &&
           shows(p, 0x0000FF, {{0.05, 0.5}, {0.5, 0.3}, {0.95, 0.7}}) &&
           shows(p, 0x000000, {{0.5, 0.05}, {0.5, 0.95}});
  })) << "scaled down";
  EXPECT_EQ(capture_->finish(), 0);
}

TEST_P(WindowCaptureTest, AMinimisedWindowSendsNothingUntilItShowsAgain) {
  const auto window = startOn("100 100 400 200 FF0000 title=Moving");
  ASSERT_NE(window, 0u);
  ASSERT_EQ(command("animate " + id(window) + " 20"), "ok");
  ASSERT_TRUE(capture_->waitForFrames(3, 5s)) << "an animated window sends pictures";

  // Without a window manager nobody minimises: the window is unmapped instead.
  ASSERT_EQ(command((GetParam().windowManager ? "iconify " : "unmap ") + id(window)), "ok");
  // Pictures already on their way (a sanitizer build encodes slowly) come within this.
  std::this_thread::sleep_for(1s);
  const std::size_t hidden = capture_->pictureCount();
  std::this_thread::sleep_for(1s);
  EXPECT_EQ(capture_->pictureCount(), hidden) << "no pictures while minimised";

  ASSERT_EQ(command("map " + id(window)), "ok");
  EXPECT_TRUE(capture_->waitForFrames(hidden + 3, 5s)) << "pictures again once restored";
  EXPECT_TRUE(near(capture_->lastPicture().at(10, 10), 0xFF0000));
  EXPECT_EQ(capture_->finish(), 0);
}

TEST_P(WindowCaptureTest, ADestroyedWindowEndsTheCaptureWithAnError) {
  const auto window = startOn("100 100 400 200 FF0000 title=Closing");
  ASSERT_NE(window, 0u);
  ASSERT_TRUE(capture_->waitForFrames(1, 5s));
  ASSERT_EQ(command("destroy " + id(window)), "ok");
  const auto destroyed = Clock::now();
  // Exits on its own, with the message as the last frame.
  EXPECT_EQ(capture_->waitForExit(5s), 2);
  const auto frames = capture_->frames();
  ASSERT_FALSE(frames.empty());
  EXPECT_EQ(frames.back().frame.kind, 'E');
  EXPECT_EQ(std::string(frames.back().frame.payload.begin(), frames.back().frame.payload.end()),
            "The window is no longer available");
  // Within a second; checked generously for a loaded machine.
  EXPECT_LT(frames.back().arrived - destroyed, 1500ms);
}

TEST_P(WindowCaptureTest, TheCursorIsDrawnOnlyWhileItIsOverTheWindow) {
  const auto window = startOn("100 100 400 200 0000FF title=Pointer");
  ASSERT_NE(window, 0u);
  ASSERT_EQ(command("cursor " + id(window)), "ok");
  // A 16 x 16 red square, its hot spot at the corner, well inside the window wherever a window
  // manager put its frame.
  ASSERT_EQ(command("warp 200 150"), "ok");
  EXPECT_TRUE(waitForPicture(*capture_, [](const Picture& p) {
    return hasColour(p, 0xFF0000) && shows(p, 0x0000FF, kAllOver);
  })) << "the cursor over the window";
  ASSERT_EQ(command("warp 900 600"), "ok");
  EXPECT_TRUE(waitForPicture(*capture_, [](const Picture& p) {
    return !hasColour(p, 0xFF0000) && shows(p, 0x0000FF, kAllOver);
  })) << "no cursor once it has left";
  EXPECT_EQ(capture_->finish(), 0);
}

// Each way a window comes into another parent: the pictures go on showing what the window draws
// afterwards, not what it showed at that moment.
TEST(WindowCaptureReparentTest, PicturesStayLiveAcrossEveryReparent) {
  const struct {
    const char* name;
    bool managed;  // openbox runs before the event
    std::function<bool(PrivateXServer&, DesktopClient&, std::uint32_t)> event;
  } cases[] = {
      {"a plain reparent into another window", false,
       [](PrivateXServer&, DesktopClient& client, std::uint32_t window) {
         const auto frame = client.window("50 50 600 400 404040 title=Frame");
         return frame != 0 &&
                client.command("reparent " + id(window) + " " + id(frame) + " 20 20") == "ok";
       }},
      {"a window manager starting", false,
       [](PrivateXServer& server, DesktopClient&, std::uint32_t) {
         return server.startWindowManager();
       }},
      {"the window manager killed", true,
       [](PrivateXServer& server, DesktopClient&, std::uint32_t) {
         server.killWindowManager();
         return true;
       }},
      {"the window manager replaced", true,
       [](PrivateXServer& server, DesktopClient&, std::uint32_t) {
         return server.startWindowManager(true);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PrivateXServer server(XServerOptions{.windowManager = c.managed});
    ASSERT_TRUE(server.running()) << server.failure();
    DesktopClient client(server);
    const auto window = client.window("100 100 400 200 FF0000 title=Live");
    ASSERT_NE(window, 0u);
    ASSERT_TRUE(listed(server, window));
    LiveCapture capture({kSharecap, "capture", "window", id(window), "10", "1000", "0"},
                        server.environment());
    ASSERT_TRUE(
        waitForPicture(capture, [](const Picture& p) { return shows(p, 0xFF0000, kAllOver); }));
    ASSERT_TRUE(c.event(server, client, window));
    ASSERT_EQ(client.command("sync"), "ok");
    // Painted twice after the event, in case a window manager takes the window after the first.
    for (const std::uint32_t colour : {0x00FF00U, 0x0000FFU}) {
      std::this_thread::sleep_for(300ms);
      ASSERT_EQ(
          client.command("fill " + id(window) + " " + (colour == 0x00FF00U ? "00FF00" : "0000FF")),
          "ok");
      EXPECT_TRUE(waitForPicture(capture, [colour](const Picture& p) {
        return p.width == 400 && p.height == 200 && shows(p, colour, kAllOver);
      })) << "painted after the event";
    }
    EXPECT_EQ(capture.finish(), 0);
  }
}

INSTANTIATE_TEST_SUITE_P(Desktops, WindowCaptureTest,
                         ::testing::Values(Desktop{"WithoutWindowManager", false},
                                           Desktop{"UnderOpenbox", true}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace sharecap::testing
