#include "base/placement.h"

#include <gtest/gtest.h>

#include <cstdint>

namespace sharecap::base {
namespace {

TEST(FitInside, KeepsTheAspectAndCentres) {
  struct Case {
    std::int32_t sw, sh, w, h;
    Placement expected;
  } cases[] = {
      {1920, 1080, 1920, 1080, {0, 0, 1920, 1080}},
      {1920, 1080, 960, 540, {0, 0, 960, 540}},
      {1280, 720, 640, 360, {0, 0, 640, 360}},
      {1280, 1024, 960, 540, {142, 0, 675, 540}},  // taller: bars left and right
      {1280, 1024, 640, 360, {95, 0, 450, 360}},
      {2560, 1080, 960, 540, {0, 67, 960, 405}},  // wider: bars above and below
      {1920, 600, 640, 360, {0, 80, 640, 200}},
      {683, 384, 640, 358, {0, 0, 640, 358}},     // the even-size rounding is no bar
      {1366, 768, 1280, 718, {0, 0, 1280, 718}},  // nor is a truncated height
      {5, 3, 4, 2, {0, 0, 4, 2}},                 // bars of a pixel or two are none
      {0, 0, 640, 360, {0, 0, 640, 360}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(fitInside(c.sw, c.sh, c.w, c.h), c.expected) << c.sw << "x" << c.sh;
  }
}

TEST(MapRect, CoversTheScaledPixelsGrownForTheFilterAndStaysInThePicture) {
  const Placement same{0, 0, 100, 100};
  const Placement half{0, 0, 50, 50};
  const Placement barred{95, 0, 450, 360};  // 1280 x 1024 in 640 x 360
  struct Case {
    PixelRect area;
    std::int32_t sw, sh;
    Placement place;
    std::int32_t w, h;
    PixelRect expected;
  } cases[] = {
      {{10, 20, 30, 40}, 100, 100, same, 100, 100, {10, 20, 30, 40}},  // not scaled: exact
      // 5.5 to 10.5 grows to whole pixels and by one for the filter: 4 to 12.
      {{11, 11, 10, 10}, 100, 100, half, 50, 50, {4, 4, 8, 8}},
      {{90, 90, 10, 10}, 100, 100, half, 50, 50, {44, 44, 6, 6}},             // clipped at the edge
      {{0, 0, 1280, 1024}, 1280, 1024, barred, 640, 360, {95, 0, 450, 360}},  // not into the bars
      {{0, 0, 10, 10}, 1280, 1024, barred, 640, 360, {95, 0, 5, 5}},
      {{0, 0, 0, 10}, 100, 100, half, 50, 50, {0, 0, 0, 0}},  // empty stays empty
  };
  for (const auto& c : cases) {
    const PixelRect r = mapRect(c.area, c.sw, c.sh, c.place, c.w, c.h);
    EXPECT_TRUE(sameRect(r, c.expected))
        << c.area.x << "," << c.area.y << " " << c.area.width << "x" << c.area.height << " gave "
        << r.x << "," << r.y << " " << r.width << "x" << r.height;
  }
}

TEST(ClipTo, KeepsThePartInsideThePicture) {
  EXPECT_TRUE(sameRect(*clipTo({-5, -5, 10, 10}, 100, 50), {0, 0, 5, 5}));
  EXPECT_TRUE(sameRect(*clipTo({90, 40, 20, 20}, 100, 50), {90, 40, 10, 10}));
  EXPECT_FALSE(clipTo({100, 0, 5, 5}, 100, 50));
  EXPECT_FALSE(clipTo({0, 0, 0, 5}, 100, 50));
}

}  // namespace
}  // namespace sharecap::base
