// The pieces of a display picture that need no server: drawing the cursor clipped at the edges.
#include <gtest/gtest.h>

#include <vector>

#include "platform/x11/cursor_overlay.h"
#include "platform/x11/picture_scaler.h"

namespace sharecap::platform::x11 {
namespace {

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
