// `sharecap capture display` leaves its parent's applications out of the pictures: the windows
// of the parent (this test process) and of the parent's descendants (a desktop client that the
// test starts as its child) are not there, and what lies beneath them shows; every other window
// shows, also one mapped after the capture started; and not one pixel of a left-out window that
// moves and changes size, with or without Composite or a compositing manager.
#include <gtest/gtest.h>
#include <xcb/xcb.h>

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <nlohmann/json.hpp>
#include <optional>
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

// A window that this test process owns, on a connection of its own, filled with one colour.
class OwnWindow {
 public:
  OwnWindow(const PrivateXServer& server, int x, int y, int width, int height, std::uint32_t colour)
      : connection_(xcb_connect(server.display().c_str(), nullptr)) {
    if (xcb_connection_has_error(connection_.get()) != 0) return;
    xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(connection_.get())).data;
    window_ = xcb_generate_id(connection_.get());
    const std::uint32_t values[] = {colour};
    xcb_create_window(connection_.get(), XCB_COPY_FROM_PARENT, window_, screen->root,
                      static_cast<std::int16_t>(x), static_cast<std::int16_t>(y),
                      static_cast<std::uint16_t>(width), static_cast<std::uint16_t>(height), 0,
                      XCB_WINDOW_CLASS_INPUT_OUTPUT, screen->root_visual, XCB_CW_BACK_PIXEL,
                      values);
    // Where it asked to be (USPosition, USSize), so that a window manager puts it there.
    std::uint32_t hints[18] = {1 | 2};
    xcb_change_property(connection_.get(), XCB_PROP_MODE_REPLACE, window_, XCB_ATOM_WM_NORMAL_HINTS,
                        XCB_ATOM_WM_SIZE_HINTS, 32, 18, hints);
    xcb_map_window(connection_.get(), window_);
    std::free(xcb_get_input_focus_reply(connection_.get(), xcb_get_input_focus(connection_.get()),
                                        nullptr));
  }
  bool made() const { return window_ != XCB_NONE; }

 private:
  struct Disconnect {
    void operator()(xcb_connection_t* c) const { xcb_disconnect(c); }
  };
  std::unique_ptr<xcb_connection_t, Disconnect> connection_;
  xcb_window_t window_ = XCB_NONE;
};

std::string id(std::uint32_t value) { return std::to_string(value); }

// The first display and whether `window` is listed, from `sharecap list`.
std::uint32_t firstDisplayOnceListed(const PrivateXServer& server, std::uint32_t window) {
  for (int attempt = 0; attempt < 100; ++attempt) {
    const auto result = runProcess({kSharecap, "list"}, server.environment());
    const auto document = nlohmann::json::parse(result.out, nullptr, false);
    if (!document.is_discarded() && !document["displays"].empty()) {
      for (const auto& w : document["windows"]) {
        if (w["id"] == window) return document["displays"][0]["id"].get<std::uint32_t>();
      }
    }
    std::this_thread::sleep_for(100ms);
  }
  return 0;
}

template <typename Predicate>
bool waitForPicture(LiveCapture& capture, Predicate ok, std::chrono::milliseconds timeout = 5s) {
  const auto deadline = Clock::now() + timeout;
  while (Clock::now() < deadline) {
    const Picture picture = capture.lastPicture();
    if (picture.width > 0 && ok(picture)) return true;
    std::this_thread::sleep_for(30ms);
  }
  return false;
}

constexpr std::uint32_t kGreen = 0x00FF00;
constexpr std::uint32_t kBlack = 0x000000;

struct Desktop {
  const char* name;
  bool windowManager;
  bool composite;
  int depth = 24;  // of the screen: the composed and blanked pictures are read by its masks too
  friend std::ostream& operator<<(std::ostream& out, const Desktop& d) { return out << d.name; }
};

class DisplayExclusionTest : public ::testing::TestWithParam<Desktop> {};

TEST_P(DisplayExclusionTest, TheParentsWindowsAndItsChildrensAreNotThere) {
  const Desktop desktop = GetParam();
  PrivateXServer server({.windowManager = desktop.windowManager,
                         .composite = desktop.composite,
                         .depth = desktop.depth});
  ASSERT_TRUE(server.running()) << server.failure();
  // Not a descendant of this test: its windows show.
  DesktopClient others(server);
  // This test's child, and so one of the applications the capture leaves out.
  DesktopClient child(server, {.childOfTest = true});

  const auto beneath = others.window("40 40 1000 600 00FF00 title=Beneath");
  ASSERT_NE(beneath, 0u);
  const auto display = firstDisplayOnceListed(server, beneath);
  ASSERT_NE(display, 0u);
  OwnWindow own(server, 150, 150, 300, 200, 0xFF0000);
  ASSERT_TRUE(own.made());
  ASSERT_NE(child.window("600 200 300 200 0000FF title=Child"), 0u);
  // Shown windows above and beside a left-out one.
  const auto above = others.window("800 250 150 100 FF8000 title=Above");
  ASSERT_NE(others.window("1060 100 200 150 FFFF00 title=Beside"), 0u);
  ASSERT_NE(firstDisplayOnceListed(server, above), 0u);

  LiveCapture capture({kSharecap, "capture", "display", id(display), "10", "1280", "0"},
                      server.environment());
  // Where a left-out window is: the window beneath with Composite, black without.
  const std::uint32_t under = desktop.composite ? kGreen : kBlack;
  EXPECT_TRUE(waitForPicture(capture, [&](const Picture& p) {
    return p.width == 1280 && near(p.at(300, 250), under) && near(p.at(700, 300), under) &&
           near(p.at(750, 210), under) && near(p.at(875, 300), 0xFF8000) &&
           near(p.at(1160, 175), 0xFFFF00) && near(p.at(100, 550), kGreen);
  })) << "the parent's window and its child's are gone, the others show";

  // Later: a window of a process that the parent starts now is left out too, and any other
  // window that maps shows.
  DesktopClient laterChild(server, {.childOfTest = true});
  ASSERT_NE(laterChild.window("200 420 200 100 00FFFF title=LaterChild"), 0u);
  ASSERT_NE(others.window("480 470 200 100 FF00FF title=Later"), 0u);
  EXPECT_TRUE(waitForPicture(capture, [&](const Picture& p) {
    return near(p.at(580, 520), 0xFF00FF) && near(p.at(300, 470), under) &&
           near(p.at(300, 250), under);
  })) << "a later window shows, a later child's does not";

  if (desktop.composite) {
    // Drawn beneath a left-out window: the new pixels show through where it is.
    ASSERT_EQ(others.command("rect " + id(beneath) + " 160 160 200 100 800080"), "ok");
    EXPECT_TRUE(waitForPicture(capture, [&](const Picture& p) {
      return near(p.at(300, 250), 0x800080) && near(p.at(700, 300), kGreen);
    })) << "what is beneath is kept up to date";
  }
  EXPECT_EQ(capture.finish(), 0);
}

// Claims the compositing manager's selection of screen 0 for as long as it lives, as a compositing
// manager does; it composites nothing itself.
class StandInCompositingManager {
 public:
  explicit StandInCompositingManager(const PrivateXServer& server)
      : connection_(xcb_connect(server.display().c_str(), nullptr)) {
    xcb_connection_t* c = connection_.get();
    if (xcb_connection_has_error(c) != 0) return;
    xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(c)).data;
    const xcb_window_t owner = xcb_generate_id(c);
    xcb_create_window(c, XCB_COPY_FROM_PARENT, owner, screen->root, 0, 0, 1, 1, 0,
                      XCB_WINDOW_CLASS_INPUT_ONLY, XCB_COPY_FROM_PARENT, 0, nullptr);
    const char* name = "_NET_WM_CM_S0";
    auto* atom = xcb_intern_atom_reply(
        c, xcb_intern_atom(c, 0, static_cast<std::uint16_t>(std::strlen(name)), name), nullptr);
    if (atom == nullptr) return;
    xcb_set_selection_owner(c, owner, atom->atom, XCB_CURRENT_TIME);
    std::free(atom);
    std::free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));
  }

 private:
  struct Disconnect {
    void operator()(xcb_connection_t* c) const { xcb_disconnect(c); }
  };
  std::unique_ptr<xcb_connection_t, Disconnect> connection_;
};

class DisplayExclusionPaintingTest : public ::testing::TestWithParam<bool> {};

TEST_P(DisplayExclusionPaintingTest, WindowsWithAlphaLookAsOnScreenAndShapedWindowsKeepTheirShape) {
  const bool compositingManager = GetParam();
  PrivateXServer server;
  ASSERT_TRUE(server.running()) << server.failure();
  std::optional<StandInCompositingManager> manager;
  if (compositingManager) manager.emplace(server);
  DesktopClient others(server);
  const auto beneath = others.window("0 0 1280 720 00FF00 title=Beneath");
  ASSERT_NE(beneath, 0u);
  const auto display = firstDisplayOnceListed(server, beneath);
  ASSERT_NE(display, 0u);
  // The parent's window; the windows above it are painted over what lies beneath it.
  OwnWindow own(server, 100, 400, 300, 150, 0xFF0000);
  ASSERT_TRUE(own.made());
  // Half-transparent white, premultiplied: blended over green it is (128, 255, 128); the server
  // alone shows it as (128, 128, 128).
  ASSERT_NE(others.window("150 425 100 100 FFFFFF alpha=80 title=Glass"), 0u);
  // Only the left half of it is there.
  ASSERT_NE(others.window("260 425 200 100 FF00FF shape=0,0,100,100 title=Half"), 0u);

  LiveCapture capture({kSharecap, "capture", "display", id(display), "10", "1280", "0"},
                      server.environment());
  const std::uint32_t glass = compositingManager ? 0x80FF80 : 0x808080;
  EXPECT_TRUE(waitForPicture(capture, [&](const Picture& p) {
    return near(p.at(120, 540), kGreen) && near(p.at(200, 475), glass) &&
           near(p.at(310, 475), 0xFF00FF) && near(p.at(385, 475), kGreen);
  })) << "alpha as the screen shows it, cut to its shape";
  EXPECT_EQ(capture.finish(), 0);
}

// xcompmgr on the server, as no descendant of this test (so that the capture does not take it
// for one of the parent's applications); ended with the object.
class Xcompmgr {
 public:
  explicit Xcompmgr(const PrivateXServer& server) {
    const auto started =
        runProcess({"/bin/sh", "-c", "xcompmgr >/dev/null 2>&1 & echo $!"}, server.environment());
    pid_ = static_cast<pid_t>(std::atoi(started.out.c_str()));
  }
  ~Xcompmgr() {
    if (pid_ > 0) kill(pid_, SIGTERM);
  }
  bool running() const { return pid_ > 0 && kill(pid_, 0) == 0; }

 private:
  pid_t pid_ = 0;
};

struct MovingDesktop {
  const char* name;
  bool windowManager;
  bool composite;
  bool compositingManager;
  friend std::ostream& operator<<(std::ostream& out, const MovingDesktop& d) {
    return out << d.name;
  }
};

class DisplayExclusionMovingTest : public ::testing::TestWithParam<MovingDesktop> {};

// The pixels of a picture that are plainly the left-out window's red, every other one looked at.
int redPixels(const Picture& p) {
  int count = 0;
  for (int y = 0; y < p.height; y += 2) {
    for (int x = 0; x < p.width; x += 2) {
      const std::uint32_t c = p.at(x, y);
      if ((c >> 16) > 0xB0 && ((c >> 8) & 0xFF) < 0x60 && (c & 0xFF) < 0x60) ++count;
    }
  }
  return count;
}

TEST_P(DisplayExclusionMovingTest, AMovingAndResizedLeftOutWindowNeverShows) {
  const MovingDesktop desktop = GetParam();
  PrivateXServer server({.windowManager = desktop.windowManager, .composite = desktop.composite});
  ASSERT_TRUE(server.running()) << server.failure();
  std::optional<Xcompmgr> manager;
  if (desktop.compositingManager) {
    manager.emplace(server);
    std::this_thread::sleep_for(500ms);
    ASSERT_TRUE(manager->running())
        << "xcompmgr did not start (is the xcompmgr package installed?)";
  }
  DesktopClient others(server);
  DesktopClient child(server, {.childOfTest = true});
  const auto beneath = others.window("0 0 1280 720 00FF00 title=Beneath");
  ASSERT_NE(beneath, 0u);
  const auto display = firstDisplayOnceListed(server, beneath);
  ASSERT_NE(display, 0u);
  const auto moving = child.window("100 100 300 200 FF0000 title=Moving");
  ASSERT_NE(moving, 0u);
  LiveCapture capture({kSharecap, "capture", "display", id(display), "30", "1280", "0"},
                      server.environment());
  ASSERT_TRUE(capture.waitForFrames(1, 5s));
  // Moved about and resized as fast as the server takes it, for two seconds: the pictures come
  // while the window is anywhere on its way.
  const auto end = Clock::now() + 2s;
  for (int i = 0; Clock::now() < end; ++i) {
    const std::string place = id(50 + (i * 37) % 900) + " " + id(50 + (i * 23) % 450);
    ASSERT_EQ(child.command("move " + id(moving) + " " + place), "ok");
    if (i % 4 == 0) {
      ASSERT_EQ(child.command("resize " + id(moving) + " " + id(200 + (i * 13) % 150) + " " +
                              id(120 + (i * 7) % 100)),
                "ok");
    }
  }
  ASSERT_EQ(capture.finish(), 0);
  int pictures = 0;
  int showing = 0;
  int worst = 0;
  for (const TimedFrame& f : capture.frames()) {
    if (f.frame.kind != 'V') continue;
    ++pictures;
    const int red = redPixels(decodeJpeg(f.frame.payload));
    if (red > 0) ++showing;
    worst = std::max(worst, red);
  }
  EXPECT_GT(pictures, 5);
  EXPECT_EQ(showing, 0) << "of " << pictures << " pictures show the left-out window, at worst "
                        << worst * 4 << " of its pixels";
}

INSTANTIATE_TEST_SUITE_P(Desktops, DisplayExclusionMovingTest,
                         ::testing::Values(MovingDesktop{"WithoutWindowManager", false, true,
                                                         false},
                                           MovingDesktop{"UnderOpenbox", true, true, false},
                                           MovingDesktop{"UnderXcompmgr", false, true, true},
                                           MovingDesktop{"WithoutComposite", false, false, false}),
                         [](const auto& info) { return std::string(info.param.name); });

INSTANTIATE_TEST_SUITE_P(CompositingManager, DisplayExclusionPaintingTest, ::testing::Bool(),
                         [](const auto& info) {
                           return std::string(info.param ? "Running" : "Absent");
                         });

INSTANTIATE_TEST_SUITE_P(Desktops, DisplayExclusionTest,
                         ::testing::Values(Desktop{"WithoutWindowManager", false, true},
                                           Desktop{"UnderOpenbox", true, true},
                                           Desktop{"WithoutComposite", false, false},
                                           Desktop{"Depth16", false, true, 16},
                                           Desktop{"Depth30", false, true, 30},
                                           Desktop{"Depth16WithoutComposite", false, false, 16}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace sharecap::testing
