// Grabs of only the rows that changed, on a private X server: the buffers take turns, and each
// picture is the screen's whole, whichever rows its buffer lacked, at every depth.
#include "platform/x11/screen_grabber.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <deque>
#include <iomanip>
#include <sstream>

#include "desktop_client.h"
#include "private_x_server.h"

namespace sharecap::platform::x11 {
namespace {

using testing::DesktopClient;
using testing::PrivateXServer;

struct Area {
  PixelRect rect;
  std::uint32_t colour;  // 0xRRGGBB
};

std::uint32_t pixelAt(const GrabbedImage& image, int x, int y) {
  const std::uint8_t* p = image.pixels + static_cast<std::size_t>(y) * image.bytesPerRow +
                          static_cast<std::size_t>(x) * 4;
  return (std::uint32_t{p[2]} << 16) | (std::uint32_t{p[1]} << 8) | p[0];
}

// The first pixel of `image` that is not what the painted areas (over `background`) make it.
std::string firstWrongPixel(const GrabbedImage& image, const std::vector<Area>& painted,
                            std::uint32_t background) {
  for (int y = 0; y < image.height; ++y) {
    for (int x = 0; x < image.width; ++x) {
      std::uint32_t want = background;
      for (const Area& a : painted) {
        if (x >= a.rect.x && x < a.rect.x + a.rect.width && y >= a.rect.y &&
            y < a.rect.y + a.rect.height) {
          want = a.colour;
        }
      }
      if (pixelAt(image, x, y) != want) {
        std::ostringstream text;
        text << std::hex << "(" << std::dec << x << ", " << y << ") is " << std::hex
             << pixelAt(image, x, y) << " instead of " << want;
        return text.str();
      }
    }
  }
  return "";
}

class ScreenGrabberDepths : public ::testing::TestWithParam<int> {};

// At every depth, in the server's layout (converted row by row) or the program's own. The colours
// are of full and empty channels only, which every depth holds exactly.
TEST_P(ScreenGrabberDepths, ChangedRowsLandWhereTheyBelongInWhicheverBufferComesRound) {
  PrivateXServer server({.width = 640, .height = 360, .depth = GetParam()});
  ASSERT_TRUE(server.running()) << server.failure();
  setenv("DISPLAY", server.display().c_str(), 1);
  DesktopClient client(server);
  const auto window = client.window("0 0 640 360 0000FF title=Rows override=1");
  ASSERT_NE(window, 0u);
  auto opened = Connection::open();
  ASSERT_TRUE(std::holds_alternative<Connection>(opened));
  auto connection = std::make_shared<Connection>(std::move(std::get<Connection>(opened)));
  auto made = ScreenGrabber::make(connection, true, connection->screen()->root, 640, 360, 3);
  ASSERT_TRUE(std::holds_alternative<ScreenGrabber>(made));
  ScreenGrabber& grabber = std::get<ScreenGrabber>(made);
  ASSERT_TRUE(grabber.usesShm());

  std::vector<Area> painted;
  std::deque<GrabbedImage> held;  // two pictures held, so that three buffers take turns
  const auto take = [&](const std::vector<PixelRect>& changed,
                        const std::optional<PixelRect>& cursor) -> std::optional<GrabbedImage> {
    auto result = grabber.grabChanged(0, 0, changed, cursor);
    if (!std::holds_alternative<GrabbedImage>(result)) return std::nullopt;
    return std::get<GrabbedImage>(result);
  };
  const auto paint = [&](const Area& a) {
    std::ostringstream colour;
    colour << std::hex << std::setw(6) << std::setfill('0') << a.colour;
    EXPECT_EQ(client.command("rect " + std::to_string(window) + " " + std::to_string(a.rect.x) +
                             " " + std::to_string(a.rect.y) + " " + std::to_string(a.rect.width) +
                             " " + std::to_string(a.rect.height) + " " + colour.str()),
              "ok");
    painted.push_back(a);
  };
  // A "cursor" drawn into each picture after the grab, as the stream draws it, one step further
  // each time: the buffer's next picture must not show it where it was.
  const auto drawCursor = [&](GrabbedImage& image, const PixelRect& cursor) {
    for (int y = cursor.y; y < cursor.y + cursor.height; ++y) {
      std::fill_n(image.pixels + y * image.bytesPerRow + cursor.x * 4, cursor.width * 4,
                  std::uint8_t{0x55});
    }
  };

  const Area steps[] = {
      {{10, 10, 50, 20}, 0xff0000},   {{200, 100, 8, 14}, 0x00ff00},
      {{0, 300, 640, 60}, 0xffff00},  {{10, 10, 50, 20}, 0x00ffff},
      {{500, 40, 20, 200}, 0xff00ff}, {{100, 140, 300, 40}, 0xffffff},
      {{600, 200, 30, 30}, 0x00ff00}, {{0, 0, 640, 2}, 0xff0000},
  };
  int wholeGrabs = 0;
  for (std::size_t i = 0; i < std::size(steps) + 3; ++i) {
    SCOPED_TRACE("picture " + std::to_string(i));
    std::vector<PixelRect> changed;
    if (i >= 3) {  // three pictures of the still screen first, one in each buffer
      paint(steps[i - 3]);
      changed.push_back(steps[i - 3].rect);
    }
    const PixelRect cursor{300, 20 + 30 * static_cast<std::int32_t>(i), 16, 24};
    auto image = take(changed, cursor);
    ASSERT_TRUE(image);
    // Outside the cursor's area the picture is the screen's; the cursor's area is fresh too.
    const std::string wrong = firstWrongPixel(*image, painted, 0x0000ff);
    EXPECT_EQ(wrong, "");
    if (grabber.rowsGrabbedLastTime() == 360) ++wholeGrabs;
    if (i >= 6) {  // every buffer holds a picture by now: only changed rows come again
      EXPECT_LT(grabber.rowsGrabbedLastTime(), 360);
    }
    drawCursor(*image, cursor);
    held.push_back(std::move(*image));
    if (held.size() > 2) held.pop_front();
  }
  EXPECT_EQ(wholeGrabs, 3) << "one whole grab for each buffer, then rows";

  // A grab that is not of changed rows (another drawable, a whole picture) leaves every buffer
  // to be grabbed whole again.
  held.clear();
  ASSERT_TRUE(std::holds_alternative<GrabbedImage>(grabber.grab(0, 0)));
  paint({{30, 30, 10, 10}, 0x00ff00});
  auto after = take({{30, 30, 10, 10}}, std::nullopt);
  ASSERT_TRUE(after);
  EXPECT_EQ(grabber.rowsGrabbedLastTime(), 360);
  EXPECT_EQ(firstWrongPixel(*after, painted, 0x0000ff), "");
}

INSTANTIATE_TEST_SUITE_P(Depths, ScreenGrabberDepths, ::testing::Values(16, 24, 30),
                         [](const auto& info) { return "depth" + std::to_string(info.param); });

}  // namespace
}  // namespace sharecap::platform::x11
