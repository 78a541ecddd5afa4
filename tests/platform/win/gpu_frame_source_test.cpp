// The GPU paths' frames as the streams get them: cut to their content, read by their pitch,
// their dirty areas (clipped) as the changed areas, a lost session opened again.
#include "platform/win/gpu_frame_source.h"

#include <gtest/gtest.h>

#include <cstring>

#include "fake_gpu_capture.h"

namespace sharecap::testing {
namespace {

using platform::win::Frame;
using platform::win::FrameResult;
using platform::win::GpuFrameSource;
using platform::win::Unchanged;

// Scripted sessions feed a frame source, and each call of next() is checked for a frame, no change
// or an error. In these scripts one call uses up one step. Sessions of a path share the script and
// the counts, so a session opened again carries on where the lost one stopped. Whether a frame
// names its changed areas depends on the frames before it, so the order of the calls is part of
// each test.
constexpr std::uint32_t kA = 0xFF112233;
constexpr std::uint32_t kB = 0xFF445566;

// The bytes are copied out as one number in the machine's order; on a little-endian machine 33 22
// 11 FF reads back as kA.
std::uint32_t pixel(const platform::win::Canvas& canvas, int x, int y) {
  std::uint32_t value = 0;
  std::memcpy(&value, canvas.pixels() + static_cast<std::size_t>(y) * canvas.bytesPerRow() + x * 4,
              4);
  return value;
}

bool same(const base::PixelRect& a, const base::PixelRect& b) {
  return a.x == b.x && a.y == b.y && a.width == b.width && a.height == b.height;
}

struct Fixture {
  explicit Fixture(std::vector<FakeStep> steps) {
    path.script->assign(steps.begin(), steps.end());
    // The first session is opened here, so the count of opens is already 1 before any call of
    // next(). The callback opens later ones and holds this fixture's address, so the fixture must
    // stay where it was built.
    source.emplace(
        std::get<std::unique_ptr<platform::win::GpuSession>>(path.open(false)),
        [this] { return path.open(false); }, base::PixelRect{0, 0, 64, 48});
  }
  // Declared before the source, so that it outlives the source whose callback uses it.
  FakePath path;
  std::optional<GpuFrameSource> source;
};

TEST(GpuFrameSource, AGraphicsCaptureFrameIsCutToItsContentAndReadByItsPitch) {
  // Rows are 400 * 4 + 64 = 1664 bytes apart, while the content needs only 1280. Reading with a
  // shorter pitch would bring the 0xEE padding into the picture.
  Fixture f({graphicsCaptureFrame(400, 300, 320, 200, kA)});
  const FrameResult result = f.source->next();
  ASSERT_TRUE(std::holds_alternative<Frame>(result));
  const Frame& frame = std::get<Frame>(result);
  ASSERT_EQ(frame.canvas->width(), 320);
  ASSERT_EQ(frame.canvas->height(), 200);
  // No list of areas means that the whole picture counts as changed.
  EXPECT_FALSE(frame.changed.has_value());
  for (int y = 0; y < 200; y += 7) {
    for (int x = 0; x < 320; x += 7) ASSERT_EQ(pixel(*frame.canvas, x, y), kA) << x << "," << y;
  }
  // Steps of 7 end at column 315 and row 196, so the last corner is looked at separately.
  ASSERT_EQ(pixel(*frame.canvas, 319, 199), kA);
  EXPECT_EQ(f.path.counts->released, f.path.counts->acquired);
}

TEST(GpuFrameSource, DuplicationDirtyAreasAreTheChangesClippedToThePicture) {
  Fixture f({duplicationFrame(64, 48, kA, {{0, 0, 64, 48}}),
             duplicationFrame(64, 48, kB, {{4, 4, 8, 8}, {60, 40, 10, 10}, {100, 100, 5, 5}}),
             duplicationFrame(64, 48, kA, {{100, 100, 5, 5}})});
  // The first picture of a session is whole, whatever its areas say.
  const FrameResult first = f.source->next();
  ASSERT_TRUE(std::holds_alternative<Frame>(first));
  EXPECT_FALSE(std::get<Frame>(first).changed.has_value());
  const FrameResult second = f.source->next();
  ASSERT_TRUE(std::holds_alternative<Frame>(second));
  const Frame& frame = std::get<Frame>(second);
  ASSERT_TRUE(frame.changed.has_value());
  // Three areas went in; the one at 100,100 lies wholly outside 64 x 48 and is dropped.
  ASSERT_EQ(frame.changed->size(), 2u);
  EXPECT_TRUE(same((*frame.changed)[0], {4, 4, 8, 8}));
  // Columns 60 to 69 are cut at 64 and rows 40 to 49 at 48, which leaves 4 x 8.
  EXPECT_TRUE(same((*frame.changed)[1], {60, 40, 4, 8}));
  // Only the dirty areas were taken from the frame.
  EXPECT_EQ(pixel(*frame.canvas, 5, 5), kB);
  EXPECT_EQ(pixel(*frame.canvas, 63, 47), kB);
  // The scripted frame is kB throughout, so kA here shows that the canvas kept the earlier picture
  // outside the dirty areas.
  EXPECT_EQ(pixel(*frame.canvas, 30, 30), kA);
  // Areas wholly outside the picture change nothing.
  EXPECT_TRUE(std::holds_alternative<Unchanged>(f.source->next()));
  EXPECT_EQ(f.path.counts->released, f.path.counts->acquired);
}

TEST(GpuFrameSource, NothingNewIsUnchangedAndALostSessionIsOpenedAgainWhole) {
  Fixture f({duplicationFrame(64, 48, kA, {}), step(Acquired::none), step(Acquired::lost),
             duplicationFrame(64, 48, kB, {{0, 0, 1, 1}})});
  ASSERT_TRUE(std::holds_alternative<Frame>(f.source->next()));
  EXPECT_TRUE(std::holds_alternative<Unchanged>(f.source->next()));
  // The step that reports the loss yields no picture; the new session's frame comes with the next
  // call.
  EXPECT_TRUE(std::holds_alternative<Unchanged>(f.source->next()));
  const FrameResult again = f.source->next();
  // One open by the fixture and one after the loss.
  EXPECT_EQ(f.path.counts->opens, 2);
  ASSERT_TRUE(std::holds_alternative<Frame>(again));
  const Frame& frame = std::get<Frame>(again);
  EXPECT_FALSE(frame.changed.has_value());
  // This pixel is outside the single dirty one, so kB proves that the new session's first frame
  // was taken whole.
  EXPECT_EQ(pixel(*frame.canvas, 30, 30), kB);
  // Steps without a frame count on neither side: two frames were handed out and two given back.
  EXPECT_EQ(f.path.counts->released, f.path.counts->acquired);
}

TEST(GpuFrameSource, AFrameOfAnotherSizeChangesEverythingAndAnErrorEndsTheSource) {
  FakeStep failure;
  failure.error = refused("the device was removed");
  Fixture f(
      {duplicationFrame(64, 48, kA, {}), duplicationFrame(32, 24, kB, {{0, 0, 1, 1}}), failure});
  ASSERT_TRUE(std::holds_alternative<Frame>(f.source->next()));
  const FrameResult smaller = f.source->next();
  ASSERT_TRUE(std::holds_alternative<Frame>(smaller));
  EXPECT_EQ(std::get<Frame>(smaller).canvas->width(), 32);
  EXPECT_FALSE(std::get<Frame>(smaller).changed.has_value());
  // A copy of the 1 x 1 dirty area alone would not have reached this pixel.
  EXPECT_EQ(pixel(*std::get<Frame>(smaller).canvas, 20, 20), kB);
  const FrameResult failed = f.source->next();
  ASSERT_TRUE(std::holds_alternative<platform::Error>(failed));
  EXPECT_EQ(std::get<platform::Error>(failed).localizedDescription, "the device was removed");
}

}  // namespace
}  // namespace sharecap::testing
