// The simulated stream's pictures: brought up to date from any earlier picture, they are the
// picture painted afresh, and the areas they name hold every pixel that changed.
#include "platform/sim/test_pictures.h"

#include <gtest/gtest.h>

#include <vector>

namespace sharecap::platform::sim {
namespace {

// Painting in steps is held against painting from nothing. Each case paints an earlier and a later
// picture into zeroed buffers, then brings a copy of the earlier one up to the later index and
// demands identical bytes. The same two pictures serve to test the named areas, which may cover
// unchanged pixels but must not miss a changed one.
constexpr std::int32_t kWidth = 100;  // not a whole number of character cells
constexpr std::int32_t kHeight = 50;
// A row is 412 bytes, 400 of pixels and 12 of padding, so a painter that stepped by the width
// alone would slant the picture.
constexpr std::size_t kStride = kWidth * 4 + 12;

// The buffer is taken by value, so an update works on a copy and the caller's earlier picture
// stays as it was for the pixel comparison.
std::vector<std::uint8_t> painted(const TestPictures& pictures, std::int64_t index,
                                  std::int64_t previous = -1,
                                  std::vector<std::uint8_t> pixels = {}) {
  // Whole buffers are compared, padding too, so the padding must start with the same bytes in
  // each.
  if (pixels.empty()) pixels.assign(kStride * kHeight, 0);
  pictures.paint(pixels.data(), kStride, index, previous);
  return pixels;
}

bool inside(const std::vector<PixelRect>& areas, std::int32_t x, std::int32_t y) {
  for (const auto& a : areas) {
    // The right and bottom edges are exclusive: an area at x 0 of width 8 holds columns 0 to 7.
    if (x >= a.x && x < a.x + a.width && y >= a.y && y < a.y + a.height) return true;
  }
  return false;
}

TEST(TestPictures, UpdatesMatchAFreshPaintAndTheAreasHoldEveryChange) {
  // 12 x 3 cells: 36 characters before the typing comes round again.
  for (const auto kind : {PictureKind::square, PictureKind::typing, PictureKind::scrolling}) {
    const TestPictures pictures(kind, kWidth, kHeight);
    // The gaps are 1, 5, 29, 38 and 80 steps; the last two are longer than a full round of 36
    // characters.
    for (const auto& [since, index] : {std::pair{0, 1}, {4, 9}, {1, 30}, {2, 40}, {0, 80}}) {
      const auto before = painted(pictures, since);
      const auto after = painted(pictures, index);
      EXPECT_EQ(painted(pictures, index, since, before), after)
          << static_cast<int>(kind) << " " << since << " to " << index;
      const auto areas = pictures.changedAreas(since, index);
      int changed = 0;
      for (std::int32_t y = 0; y < kHeight; ++y) {
        for (std::int32_t x = 0; x < kWidth; ++x) {
          const std::size_t at = static_cast<std::size_t>(y) * kStride + x * 4;
          if (std::equal(&before[at], &before[at] + 4, &after[at])) continue;
          ++changed;
          EXPECT_TRUE(inside(areas, x, y)) << static_cast<int>(kind) << " " << since << " to "
                                           << index << " at " << x << "," << y;
        }
      }
      // Without this, pictures that never changed would pass, as the loop would find nothing to
      // look up.
      EXPECT_GT(changed, 0) << static_cast<int>(kind) << " " << since << " to " << index;
    }
  }
}

TEST(TestPictures, TypingChangesOneCharacterAndScrollingEveryRow) {
  const auto cellOf = TestPictures(PictureKind::typing, kWidth, kHeight).changedAreas(6, 7);
  ASSERT_EQ(cellOf.size(), 1u);
  // Only the product is checked: 128 pixels, one cell.
  EXPECT_EQ(cellOf[0].width * cellOf[0].height, 8 * 16);
  const auto whole = TestPictures(PictureKind::scrolling, kWidth, kHeight).changedAreas(6, 7);
  ASSERT_EQ(whole.size(), 1u);
  EXPECT_EQ(whole[0].width * whole[0].height, kWidth * kHeight);
}

}  // namespace
}  // namespace sharecap::platform::sim
