// The pieces of a display picture that need no server: fitting a source into the configured
// size, mapping changed areas onto it, and drawing the cursor clipped at the edges.
#include <gtest/gtest.h>

#include <vector>

#include "platform/x11/cursor_overlay.h"
#include "platform/x11/picture_scaler.h"

namespace sharecap::platform::x11 {
namespace {

TEST(FitInside, KeepsTheAspectAndCentres) {
  struct Case {
    int sw, sh, w, h;
    Placement expected;
  } cases[] = {
      {1920, 1080, 1920, 1080, {0, 0, 1920, 1080}}, {1920, 1080, 960, 540, {0, 0, 960, 540}},
      {1280, 1024, 960, 540, {142, 0, 675, 540}},  // taller: bars left and right
      {2560, 1080, 960, 540, {0, 67, 960, 405}},   // wider: bars above and below
      {0, 0, 640, 360, {0, 0, 640, 360}},
  };
  for (const auto& c : cases) {
    const Placement p = fitInside(c.sw, c.sh, c.w, c.h);
    EXPECT_EQ(p.x, c.expected.x) << c.sw << "x" << c.sh;
    EXPECT_EQ(p.y, c.expected.y) << c.sw << "x" << c.sh;
    EXPECT_EQ(p.width, c.expected.width) << c.sw << "x" << c.sh;
    EXPECT_EQ(p.height, c.expected.height) << c.sw << "x" << c.sh;
  }
}

TEST(MapRect, CoversTheScaledPixelsAndStaysInside) {
  const Placement same{0, 0, 100, 100};
  const PixelRect exact = mapRect({10, 20, 30, 40}, 100, 100, same, 100, 100);
  EXPECT_EQ(exact.x, 10);
  EXPECT_EQ(exact.y, 20);
  EXPECT_EQ(exact.width, 30);
  EXPECT_EQ(exact.height, 40);

  const Placement half{0, 0, 50, 50};
  const PixelRect scaled = mapRect({11, 11, 10, 10}, 100, 100, half, 50, 50);
  // 5.5 to 10.5 grows to whole pixels and by one for the filter: 4 to 12.
  EXPECT_EQ(scaled.x, 4);
  EXPECT_EQ(scaled.width, 8);

  const PixelRect edge = mapRect({90, 90, 10, 10}, 100, 100, half, 50, 50);
  EXPECT_EQ(edge.x + edge.width, 50);
  EXPECT_EQ(edge.y + edge.height, 50);
}

TEST(CursorOverlay, BlendsAtTheHotSpotAndClipsAtEveryEdge) {
  CursorImage image;
  image.width = 2;
  image.height = 2;
  image.hotX = 1;
  image.hotY = 1;
  // Opaque red, transparent, half-transparent white (premultiplied), opaque blue.
  image.argb = {0xFFFF0000, 0x00000000, 0x80808080, 0xFF0000FF};
  CursorOverlay overlay;
  overlay.setImage(image);

  const auto picture = [](int width, int height) {
    return std::vector<std::uint8_t>(static_cast<std::size_t>(width * height * 4), 0);
  };
  const auto bgr = [](const std::vector<std::uint8_t>& p, int width, int x, int y) {
    const auto* q = &p[static_cast<std::size_t>((y * width + x) * 4)];
    return (q[2] << 16) | (q[1] << 8) | q[0];
  };

  auto whole = picture(4, 4);
  overlay.draw(whole.data(), 16, 4, 4, 2, 2);  // hot spot at (2, 2): the image covers (1..2, 1..2)
  EXPECT_EQ(bgr(whole, 4, 1, 1), 0xFF0000);
  EXPECT_EQ(bgr(whole, 4, 2, 1), 0x000000);
  EXPECT_EQ(bgr(whole, 4, 1, 2), 0x808080);
  EXPECT_EQ(bgr(whole, 4, 2, 2), 0x0000FF);

  // At each corner only the part inside is drawn, and nothing outside the rows is touched.
  for (const auto& [x, y] : {std::pair{0, 0}, {4, 0}, {0, 4}, {4, 4}, {-5, 2}, {9, 9}}) {
    std::vector<std::uint8_t> guarded(4 * 4 * 4 + 64, 0xEE);
    std::fill(guarded.begin() + 32, guarded.begin() + 32 + 64, 0);
    overlay.draw(guarded.data() + 32, 16, 4, 4, x, y);
    for (int i = 0; i < 32; ++i) {
      ASSERT_EQ(guarded[static_cast<std::size_t>(i)], 0xEE) << x << "," << y;
      ASSERT_EQ(guarded[guarded.size() - 1 - static_cast<std::size_t>(i)], 0xEE) << x << "," << y;
    }
  }
  auto corner = picture(4, 4);
  overlay.draw(corner.data(), 16, 4, 4, 0, 0);  // only the blue pixel lands, at (0, 0)
  EXPECT_EQ(bgr(corner, 4, 0, 0), 0x0000FF);
  EXPECT_EQ(bgr(corner, 4, 1, 0), 0x000000);
}

}  // namespace
}  // namespace sharecap::platform::x11
