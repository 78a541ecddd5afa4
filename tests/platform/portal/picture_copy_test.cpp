#include "platform/portal/picture_copy.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "base/picture_placement.h"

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

// Pictures copied into surfaces that take turns (two of three held, as the program holds them):
// each surface ends up as the picture, written only where it lacked rows, and the rows that
// differ from the previous picture are the changed areas.
TEST(ChangedRowsCopy, EachSurfaceBecomesThePictureAndTheChangedRowsAreReported) {
  const int width = 8, height = 12;
  const std::size_t stride = width * 4 + 8;
  std::vector<std::uint8_t> screen(stride * height, 0x20);
  const auto paint = [&](int first, int count, std::uint8_t value) {
    for (int y = first; y < first + count; ++y) {
      std::fill_n(screen.begin() + y * stride, width * 4, value);
    }
  };
  auto pool = base::makeSurfacePool(width, height, 3);
  ChangedRowsCopy rows;
  struct Step {
    int first, count;  // rows painted before the picture (count 0: none)
    std::vector<PixelRect> reported;
  };
  const Step steps[] = {
      {0, 0, {}},  // the first picture: nothing to compare with
      {2, 3, {{0, 2, width, 3}}},
      {0, 0, {}},
      {11, 1, {{0, 11, width, 1}}},
      {3, 1, {{0, 3, width, 1}}},  // row 3 again, in a surface that held it before the change
      {0, 12, {{0, 0, width, 12}}},
      {5, 2, {{0, 5, width, 2}}},
  };
  std::vector<std::shared_ptr<base::Surface>> held;
  std::shared_ptr<base::Surface> previous;
  SourcePicture last;
  std::uint8_t value = 0x40;
  for (std::size_t i = 0; i < std::size(steps); ++i) {
    SCOPED_TRACE("picture " + std::to_string(i));
    if (steps[i].count > 0) paint(steps[i].first, steps[i].count, value++);
    auto surface = pool.acquire();
    ASSERT_TRUE(surface);
    const SourcePicture source{screen.data(), width, height, stride, PixelOrder::bgrx};
    ASSERT_TRUE(ChangedRowsCopy::fits(source, width, height));
    if (previous) last = {previous->pixels.data(), width, height, previous->bytesPerRow};
    const auto reported = rows.copy(source, *surface, previous ? &last : nullptr);
    if (i == 0) {
      EXPECT_FALSE(reported);
    } else {
      ASSERT_TRUE(reported);
      ASSERT_EQ(reported->size(), steps[i].reported.size());
      for (std::size_t r = 0; r < reported->size(); ++r) {
        EXPECT_TRUE(base::sameRect((*reported)[r], steps[i].reported[r])) << "area " << r;
      }
    }
    for (int y = 0; y < height; ++y) {
      EXPECT_TRUE(std::equal(screen.begin() + y * stride, screen.begin() + y * stride + width * 4,
                             surface->pixels.begin() + y * surface->bytesPerRow))
          << "row " << y;
    }
    previous = surface;
    held.push_back(surface);
    if (held.size() > 2) held.erase(held.begin());
  }
  // Another byte order, or another size, is copied the ordinary way.
  EXPECT_FALSE(ChangedRowsCopy::fits({screen.data(), width, height, stride, PixelOrder::rgbx},
                                     width, height));
  EXPECT_FALSE(ChangedRowsCopy::fits({screen.data(), width, height, stride, PixelOrder::bgrx},
                                     width * 2, height));
}

// A stream's pictures, some lent for the call and some kept (held until let go of), in several byte
// orders and sizes, with and without damage, handed over as the program holds them (the last two).
// Whatever the path, each handed picture is the screen, a kept one is read in place, a lent one
// is copied, and the changed areas, when given, are exactly the rows that differ from the picture
// handed over before. A surface that sat out pictures read in place must not keep their rows.
TEST(PictureHandOver, EveryPathHandsOverTheScreenWithWhatChanged) {
  const int width = 8, height = 12;
  const std::size_t stride = width * 4 + 8;
  std::vector<std::uint8_t> screen(stride * height, 0x20);  // BGRx
  std::uint8_t value = 0x40;
  const auto paint = [&](int first, int count) {
    for (int y = first; y < first + count; ++y) {
      for (int x = 0; x < width; ++x) {
        std::uint8_t* p = screen.data() + y * stride + x * 4;
        p[0] = value;  // blue
        p[2] = static_cast<std::uint8_t>(0xff - value);
      }
    }
    ++value;
  };
  constexpr bool kept = true, lent = false;
  struct Step {
    bool kept;
    PixelOrder order;
    int sourceWidth;
    int first, count;                               // rows painted before the picture
    bool damaged;                                   // the stream gives the painted rows as damage
    std::optional<std::vector<PixelRect>> changed;  // absent: unknown
  };
  const Step steps[] = {
      {lent, PixelOrder::bgrx, width, 0, 0, false, std::nullopt},  // nothing to compare with
      {lent, PixelOrder::bgrx, width, 2, 2, false, {{{0, 2, width, 2}}}},
      {kept, PixelOrder::bgrx, width, 5, 1, false, {{{0, 5, width, 1}}}},
      {kept, PixelOrder::bgra, width, 7, 2, false, {{{0, 7, width, 2}}}},
      // Back into a surface that last held picture 0 or 1: rows 2 to 8 as well as row 10.
      {lent, PixelOrder::bgrx, width, 10, 1, false, {{{0, 10, width, 1}}}},
      {lent, PixelOrder::rgbx, width, 0, 1, false, std::nullopt},  // swapped whole
      {kept, PixelOrder::bgrx, width, 0, 0, false, {{}}},          // compared with the swapped copy
      {kept, PixelOrder::rgbx, width, 3, 1, false, std::nullopt},  // a kept one swapped too
      {lent, PixelOrder::bgrx, width / 2, 0, 0, false, std::nullopt},  // another size, scaled
      {kept, PixelOrder::bgrx, width, 4, 1, false, std::nullopt},
      {lent, PixelOrder::bgrx, width, 6, 1, false, {{{0, 6, width, 1}}}},
      {kept, PixelOrder::bgrx, width, 1, 1, true, {{{0, 1, width, 1}}}},
      {lent, PixelOrder::bgrx, width, 9, 2, true, {{{0, 9, width, 2}}}},
      {kept, PixelOrder::bgrx, width, 11, 1, false, {{{0, 11, width, 1}}}},
  };
  PictureHandOver handOver(width, height, 3);
  std::vector<std::shared_ptr<const void>> held;
  for (std::size_t i = 0; i < std::size(steps); ++i) {
    const Step& step = steps[i];
    SCOPED_TRACE("picture " + std::to_string(i));
    if (step.count > 0) paint(step.first, step.count);
    // The stream's buffer: the screen at the source's width, in the source's byte order.
    auto buffer = std::make_shared<std::vector<std::uint8_t>>(stride * height);
    for (int y = 0; y < height; ++y) {
      for (int x = 0; x < step.sourceWidth; ++x) {
        const std::uint8_t* from = screen.data() + y * stride + x * 4;
        std::uint8_t* to = buffer->data() + y * stride + x * 4;
        const bool swap = step.order == PixelOrder::rgbx || step.order == PixelOrder::rgba;
        to[0] = from[swap ? 2 : 0];
        to[1] = from[1];
        to[2] = from[swap ? 0 : 2];
      }
    }
    SourcePicture source{buffer->data(), step.sourceWidth, height, stride, step.order};
    if (step.kept) source.keep = buffer;
    std::optional<std::vector<PixelRect>> damage;
    if (step.damaged) damage = std::vector<PixelRect>{{0, step.first, width, step.count}};
    auto handed = handOver.take(source, damage);
    ASSERT_TRUE(handed);
    const bool inPlace = step.kept && step.sourceWidth == width &&
                         (step.order == PixelOrder::bgrx || step.order == PixelOrder::bgra);
    EXPECT_EQ(handed->pixels == buffer->data(), inPlace);
    if (!step.kept) std::fill(buffer->begin(), buffer->end(), 0xee);  // lent for the call only
    if (step.sourceWidth == width) {
      for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
          const std::uint8_t* want = screen.data() + y * stride + x * 4;
          const std::uint8_t* got = handed->pixels + y * handed->bytesPerRow + x * 4;
          ASSERT_TRUE(std::equal(want, want + 3, got)) << "row " << y << " column " << x;
        }
      }
    }
    ASSERT_EQ(handed->changed.has_value(), step.changed.has_value());
    if (step.changed) {
      ASSERT_EQ(handed->changed->size(), step.changed->size());
      for (std::size_t r = 0; r < step.changed->size(); ++r) {
        EXPECT_TRUE(base::sameRect((*handed->changed)[r], (*step.changed)[r])) << "area " << r;
      }
    }
    held.push_back(std::move(handed->backing));
    if (held.size() > 2) held.erase(held.begin());
  }
}

}  // namespace
}  // namespace sharecap::platform::portal
