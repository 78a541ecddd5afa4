#include "base/recycling_pool.h"

#include <gtest/gtest.h>

namespace sharecap::base {
namespace {

TEST(RecyclingPool, LendsAtMostCapacityAndTakesSurfacesBack) {
  auto pool = makeSurfacePool(8, 4, 3);
  auto a = pool.acquire();
  auto b = pool.acquire();
  auto c = pool.acquire();
  ASSERT_TRUE(a && b && c);
  EXPECT_EQ(a->bytesPerRow, 32u);
  EXPECT_EQ(a->pixels.size(), 128u);
  EXPECT_EQ(pool.acquire(), nullptr);  // every surface is out

  Surface* returned = b.get();
  b->pixels[0] = 7;
  b.reset();
  auto again = pool.acquire();
  EXPECT_EQ(again.get(), returned);  // recycled, not a new allocation
  EXPECT_EQ(again->pixels[0], 7);
  EXPECT_EQ(pool.acquire(), nullptr);
}

TEST(RecyclingPool, SurfacesMayOutliveThePool) {
  std::shared_ptr<Surface> kept;
  {
    auto pool = makeSurfacePool(2, 2, 1);
    kept = pool.acquire();
  }
  ASSERT_TRUE(kept);
  kept.reset();  // returns into the pool's state, which the surface kept alive
}

}  // namespace
}  // namespace sharecap::base
