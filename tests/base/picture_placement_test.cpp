#include "base/picture_placement.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace sharecap::base {
namespace {

// Whatever the scale, every destination pixel that a change of the source reaches through the
// scaling filter lies inside the mapped area: a source pixel is changed at the corners, the edges
// and inside, alone and with its neighbours, and the scaled pictures before and after compared.
TEST(MapRect, CoversEveryPixelTheFilterReachesAtEveryScale) {
  struct Case {
    std::int32_t sw, sh, w, h;
  } cases[] = {
      {90, 60, 30, 20}, {80, 60, 40, 30},  {50, 40, 40, 32},  {683, 32, 640, 30},
      {40, 30, 60, 45}, {40, 30, 80, 60},  {40, 30, 100, 75}, {30, 20, 90, 60},
      {20, 16, 80, 64}, {17, 13, 100, 90}, {16, 12, 160, 80}, {9, 7, 64, 48},
  };
  for (const auto& c : cases) {
    const Placement place = fitInside(c.sw, c.sh, c.w, c.h);
    const std::size_t sourceStride = static_cast<std::size_t>(c.sw) * 4;
    const std::size_t stride = static_cast<std::size_t>(c.w) * 4;
    std::vector<std::uint8_t> source(sourceStride * static_cast<std::size_t>(c.sh));
    std::uint32_t noise = 12345;
    for (auto& byte : source)
      byte = static_cast<std::uint8_t>((noise = noise * 1103515245 + 12345) >> 16);
    std::vector<std::uint8_t> before(stride * static_cast<std::size_t>(c.h));
    scalePicture(source.data(), sourceStride, c.sw, c.sh, before.data(), stride, c.w, c.h, place,
                 true);
    std::vector<PixelRect> areas;
    for (const std::int32_t x : {0, 1, c.sw / 3, c.sw / 2, c.sw - 2, c.sw - 1}) {
      for (const std::int32_t y : {0, 1, c.sh / 3, c.sh / 2, c.sh - 2, c.sh - 1}) {
        areas.push_back({x, y, 1, 1});
        areas.push_back({x, y, std::min(3, c.sw - x), std::min(2, c.sh - y)});
      }
    }
    for (const PixelRect& area : areas) {
      std::vector<std::uint8_t> changed = source;
      for (std::int32_t y = area.y; y < area.y + area.height; ++y) {
        for (std::int32_t x = area.x; x < area.x + area.width; ++x) {
          for (int b = 0; b < 4; ++b) {
            auto& byte = changed[static_cast<std::size_t>(y) * sourceStride +
                                 static_cast<std::size_t>(x) * 4 + static_cast<std::size_t>(b)];
            byte = static_cast<std::uint8_t>(byte ^ 0x80);
          }
        }
      }
      std::vector<std::uint8_t> after(before.size());
      scalePicture(changed.data(), sourceStride, c.sw, c.sh, after.data(), stride, c.w, c.h, place,
                   true);
      const PixelRect mapped = mapRect(area, c.sw, c.sh, place, c.w, c.h);
      for (std::int32_t y = 0; y < c.h; ++y) {
        for (std::int32_t x = 0; x < c.w; ++x) {
          const std::size_t at =
              static_cast<std::size_t>(y) * stride + static_cast<std::size_t>(x) * 4;
          if (std::equal(before.begin() + static_cast<std::ptrdiff_t>(at),
                         before.begin() + static_cast<std::ptrdiff_t>(at + 4),
                         after.begin() + static_cast<std::ptrdiff_t>(at))) {
            continue;
          }
          const bool inside = x >= mapped.x && x < mapped.x + mapped.width && y >= mapped.y &&
                              y < mapped.y + mapped.height;
          ASSERT_TRUE(inside) << c.sw << "x" << c.sh << " in " << c.w << "x" << c.h << ": area "
                              << area.x << "," << area.y << " " << area.width << "x" << area.height
                              << " reaches " << x << "," << y << " outside " << mapped.x << ","
                              << mapped.y << " " << mapped.width << "x" << mapped.height;
        }
      }
    }
  }
}

// The scaling of every backend: a box filter, so that a picture halved is the mean of each 2 x 2
// block, and bars cleared to black only when asked.
TEST(ScalePicture, AveragesBlocksAndClearsTheBarsWhenAsked) {
  const std::int32_t sw = 4, sh = 2;
  std::vector<std::uint8_t> source(sw * sh * 4);
  for (std::int32_t y = 0; y < sh; ++y) {
    for (std::int32_t x = 0; x < sw; ++x) {
      for (int c = 0; c < 4; ++c) source[(y * sw + x) * 4 + c] = (x < 2) ? 100 : 200;
    }
  }
  source[0] = 0;  // one byte of the left block darker: its mean is 75
  std::vector<std::uint8_t> target(4 * 2 * 4, 0x55);
  const Placement place{1, 0, 2, 1};
  scalePicture(source.data(), sw * 4, sw, sh, target.data(), 4 * 4, 4, 2, place, true);
  EXPECT_EQ(target[0], 0);       // bar
  EXPECT_EQ(target[4 + 0], 75);  // mean of 0, 100, 100, 100
  EXPECT_EQ(target[4 + 1], 100);
  EXPECT_EQ(target[8 + 0], 200);
  EXPECT_EQ(target[4 * 4 + 4], 0);  // second row: bar
  std::fill(target.begin(), target.end(), 0x55);
  scalePicture(source.data(), sw * 4, sw, sh, target.data(), 4 * 4, 4, 2, place, false);
  EXPECT_EQ(target[0], 0x55);

  std::vector<std::uint8_t> rgba{1, 2, 3, 4, 5, 6, 7, 8};
  swapRedAndBlue(rgba.data(), 8, 2, 1);
  EXPECT_EQ(rgba, (std::vector<std::uint8_t>{3, 2, 1, 4, 7, 6, 5, 8}));
}

}  // namespace
}  // namespace sharecap::base
