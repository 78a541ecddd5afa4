#include "platform/portal/picture_copy.h"

#include <gtest/gtest.h>

#include <vector>

namespace sharecap::platform::portal {
namespace {

// A source of one colour per byte order, and the BGRA bytes each must become.
TEST(PictureCopy, ConvertsEachByteOrderToBgra) {
  struct Case {
    PixelOrder order;
    std::array<std::uint8_t, 4> source;
  };
  // The colour red = 0x10, green = 0x80, blue = 0xf0 in each order.
  const Case cases[] = {{PixelOrder::bgrx, {0xf0, 0x80, 0x10, 0x00}},
                        {PixelOrder::bgra, {0xf0, 0x80, 0x10, 0xff}},
                        {PixelOrder::rgbx, {0x10, 0x80, 0xf0, 0x00}},
                        {PixelOrder::rgba, {0x10, 0x80, 0xf0, 0xff}}};
  for (const auto& c : cases) {
    const int width = 8, height = 4;
    const std::size_t stride = width * 4 + 16;  // rows padded, as producers may
    std::vector<std::uint8_t> pixels(stride * height);
    for (int y = 0; y < height; ++y) {
      for (int x = 0; x < width; ++x) {
        std::copy(c.source.begin(), c.source.end(), pixels.begin() + y * stride + x * 4);
      }
    }
    auto pool = base::makeSurfacePool(4, 2, 1);
    auto surface = pool.acquire();
    ASSERT_TRUE(copyPicture({pixels.data(), width, height, stride, c.order}, *surface));
    const std::uint8_t* p = surface->pixels.data() + surface->bytesPerRow + 4;
    EXPECT_EQ(p[0], 0xf0);
    EXPECT_EQ(p[1], 0x80);
    EXPECT_EQ(p[2], 0x10);
  }
}

TEST(PictureCopy, ClearsTheBarsWhenThePlacementChanges) {
  auto pool = base::makeSurfacePool(8, 4, 1);
  auto surface = pool.acquire();
  std::vector<std::uint8_t> white(8 * 4 * 4, 0xff);
  ASSERT_TRUE(copyPicture({white.data(), 8, 4, 32, PixelOrder::bgrx}, *surface));
  EXPECT_EQ(surface->pixels[0], 0xff);
  // A square source leaves bars at the sides, which must not keep the old picture.
  std::vector<std::uint8_t> grey(4 * 4 * 4, 0x80);
  ASSERT_TRUE(copyPicture({grey.data(), 4, 4, 16, PixelOrder::bgrx}, *surface));
  EXPECT_EQ(surface->pixels[0], 0x00);                      // left bar
  EXPECT_EQ(surface->pixels[4 * 4], 0x80);                  // the picture, at x = 4... of 2..6
  EXPECT_EQ(surface->pixels[surface->bytesPerRow - 4], 0);  // right bar
}

TEST(PictureCopy, RefusesRowsShorterThanTheWidth) {
  auto pool = base::makeSurfacePool(4, 2, 1);
  auto surface = pool.acquire();
  std::vector<std::uint8_t> pixels(64);
  EXPECT_FALSE(copyPicture({pixels.data(), 8, 2, 16, PixelOrder::bgrx}, *surface));
  EXPECT_FALSE(copyPicture({nullptr, 8, 2, 32, PixelOrder::bgrx}, *surface));
}

}  // namespace
}  // namespace sharecap::platform::portal
