// What a Windows stream makes of its source's pictures: their numbers and changed areas (the
// source's own, or found by comparing), idle ticks, scaling, a held pool, and the source's end.
#include "platform/win/win_stream.h"

#include <gtest/gtest.h>

#include <cstring>
#include <deque>
#include <functional>
#include <future>

#include "base/dispatch.h"
#include "platform/win/canvas.h"
#include "platform/win/win_error.h"

namespace sharecap::testing {
namespace {

using namespace std::chrono_literals;
using platform::PictureStatus;
using platform::win::Canvas;
using platform::win::Frame;
using platform::win::FrameResult;

// A source that plays a script, one step a tick, then reports nothing new. Its canvas is drawn
// by the steps.
class ScriptedSource final : public platform::win::FrameSource {
 public:
  using Step = std::function<FrameResult(Canvas&)>;
  // After the steps, `after` (when given) is every tick's step.
  ScriptedSource(std::int32_t width, std::int32_t height, std::deque<Step> steps, Step after)
      : canvas_(Canvas::make(width, height)), steps_(std::move(steps)), after_(std::move(after)) {}
  FrameResult next() override {
    if (steps_.empty()) return after_ ? after_(*canvas_) : platform::win::Unchanged{};
    Step s = std::move(steps_.front());
    steps_.pop_front();
    return s(*canvas_);
  }

 private:
  std::unique_ptr<Canvas> canvas_;
  std::deque<Step> steps_;
  Step after_;
};

void fill(Canvas& canvas, const base::PixelRect& r, std::uint32_t colour) {
  for (std::int32_t y = r.y; y < r.y + r.height; ++y) {
    for (std::int32_t x = r.x; x < r.x + r.width; ++x) {
      std::memcpy(canvas.pixels() + static_cast<std::size_t>(y) * canvas.bytesPerRow() + x * 4,
                  &colour, 4);
    }
  }
}

// A fresh whole picture (as GDI gives) with `r` drawn in `colour` over black.
ScriptedSource::Step fresh(base::PixelRect r, std::uint32_t colour) {
  return [r, colour](Canvas& c) -> FrameResult {
    fill(c, {0, 0, c.width(), c.height()}, 0);
    fill(c, r, colour);
    return Frame{&c, std::nullopt, true, {0, 0, c.width(), c.height()}};
  };
}

// A kept picture with `r` changed (as the GPU paths give), or a whole one without `r`.
ScriptedSource::Step kept(std::optional<base::PixelRect> r, std::uint32_t colour) {
  return [r, colour](Canvas& c) -> FrameResult {
    if (!r) {
      fill(c, {0, 0, c.width(), c.height()}, colour);
      return Frame{&c, std::nullopt, false, {0, 0, c.width(), c.height()}};
    }
    fill(c, *r, colour);
    return Frame{&c, std::vector<base::PixelRect>{*r}, false, {0, 0, c.width(), c.height()}};
  };
}

class Recorder;
// `step` once `recorder` has seen `count` samples, so that no picture replaces one that waits
// (the newest wins on the screen queue) however slowly the queue runs.
ScriptedSource::Step after(Recorder& recorder, std::size_t count, ScriptedSource::Step step);

ScriptedSource::Step unchanged() {
  return [](Canvas&) -> FrameResult { return platform::win::Unchanged{}; };
}

struct Seen {
  PictureStatus status;
  std::uint64_t sequence;
  std::uint64_t changedSince;
  std::optional<std::vector<base::PixelRect>> areas;
  std::int32_t width;
  std::uint32_t first;  // the picture's first pixel
};

class Recorder final : public platform::StreamOutput, public platform::StreamDelegate {
 public:
  void didOutputSampleBuffer(platform::Stream&, const platform::SampleBuffer& sample,
                             platform::StreamOutputType) override {
    const auto* image = sample.imageBuffer();
    std::uint32_t first = 0;
    if (image != nullptr) std::memcpy(&first, image->baseAddress(), 4);
    std::lock_guard lock(mutex);
    if (hold && image != nullptr) held.push_back(sample);
    seen.push_back({sample.pictureInfo().status, sample.pictureInfo().sequence,
                    sample.pictureInfo().changedSince, sample.pictureInfo().changedAreas,
                    image != nullptr ? image->width() : 0, first});
    arrived.notify_all();
  }
  void didStopWithError(platform::Stream&, const platform::Error& error) override {
    std::lock_guard lock(mutex);
    errors.push_back(error.localizedDescription);
  }
  // Waits until `count` samples have come (at most 5 s).
  void waitFor(std::size_t count) {
    std::unique_lock lock(mutex);
    arrived.wait_for(lock, 5s, [&] { return seen.size() >= count; });
  }
  std::condition_variable arrived;
  std::mutex mutex;
  std::vector<Seen> seen;
  std::vector<std::string> errors;
  bool hold = false;
  std::vector<platform::SampleBuffer> held;
};

ScriptedSource::Step after(Recorder& recorder, std::size_t count, ScriptedSource::Step step) {
  return [&recorder, count, step](Canvas& c) {
    recorder.waitFor(count);
    return step(c);
  };
}

struct Fixture {
  using Script = std::function<std::deque<ScriptedSource::Step>(Recorder&)>;
  Fixture(std::int32_t sourceWidth, std::int32_t sourceHeight, const Script& script,
          std::int32_t queueDepth = 3, ScriptedSource::Step after = {}, bool hold = false) {
    recorder.hold = hold;
    const std::deque<ScriptedSource::Step> steps = script(recorder);
    platform::StreamConfiguration configuration;
    configuration.width = 64;
    configuration.height = 48;
    configuration.minimumFrameInterval = {1, 200};
    configuration.showsCursor = false;
    configuration.queueDepth = queueDepth;
    stream = std::make_shared<platform::win::WinStream>(
        [sourceWidth, sourceHeight, steps,
         after]() -> std::variant<platform::Error, platform::win::OpenedSource> {
          return platform::win::OpenedSource{
              std::make_unique<ScriptedSource>(sourceWidth, sourceHeight, steps, after), false};
        },
        std::nullopt, configuration, recorder);
    EXPECT_FALSE(
        stream->addStreamOutput(recorder, platform::StreamOutputType::screen, queue).has_value());
    // Promises, not semaphores on this stack: the handler may still be inside its call when the
    // waiter goes on.
    auto started = std::make_shared<std::promise<std::optional<platform::Error>>>();
    auto result = started->get_future();
    stream->startCapture(
        [started](std::optional<platform::Error> error) { started->set_value(std::move(error)); });
    EXPECT_FALSE(result.get().has_value());
  }
  // Lets the stream run its script, then stops it.
  std::vector<Seen> run(std::chrono::milliseconds time = 300ms) {
    std::this_thread::sleep_for(time);
    auto stopped = std::make_shared<std::promise<void>>();
    auto done = stopped->get_future();
    stream->stopCapture([stopped](std::optional<platform::Error>) { stopped->set_value(); });
    done.get();
    std::lock_guard lock(recorder.mutex);
    return recorder.seen;
  }
  Recorder recorder;
  base::SerialQueue queue{"test.video"};
  std::shared_ptr<platform::win::WinStream> stream;
};

bool same(const base::PixelRect& a, const base::PixelRect& b) {
  return a.x == b.x && a.y == b.y && a.width == b.width && a.height == b.height;
}

TEST(WinStream, TheSourcesAreasCountFromThePictureBeforeAndNothingNewIsOneIdleSample) {
  Fixture f(64, 48, [](Recorder& r) {
    return std::deque<ScriptedSource::Step>{
        kept(std::nullopt, 0xFF0000FF), after(r, 1, kept(base::PixelRect{1, 2, 3, 4}, 0xFF00FF00)),
        after(r, 2, unchanged())};
  });
  const auto seen = f.run();
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[0].status, PictureStatus::complete);
  EXPECT_EQ(seen[0].sequence, 1u);
  EXPECT_FALSE(seen[0].areas.has_value());
  EXPECT_EQ(seen[0].first, 0xFF0000FFu);
  EXPECT_EQ(seen[1].status, PictureStatus::complete);
  EXPECT_EQ(seen[1].sequence, 2u);
  EXPECT_EQ(seen[1].changedSince, 1u);
  ASSERT_TRUE(seen[1].areas.has_value());
  ASSERT_EQ(seen[1].areas->size(), 1u);
  EXPECT_TRUE(same((*seen[1].areas)[0], {1, 2, 3, 4}));
  EXPECT_EQ(seen[2].status, PictureStatus::idle);
}

TEST(WinStream, FreshPicturesAreComparedRowByRow) {
  Fixture f(64, 48, [](Recorder& r) {
    return std::deque<ScriptedSource::Step>{
        fresh({0, 0, 8, 8}, 0xFFFFFFFF), after(r, 1, fresh({0, 0, 8, 8}, 0xFFFFFFFF)),
        after(r, 2, fresh({0, 0, 8, 8}, 0xFFFFFFFF)), fresh({10, 20, 5, 3}, 0xFFFFFFFF),
        after(r, 3, fresh({10, 20, 5, 3}, 0xFFFFFFFF))};
  });
  const auto seen = f.run();
  ASSERT_EQ(seen.size(), 4u);
  EXPECT_EQ(seen[0].sequence, 1u);
  // The same picture again is an idle tick, once.
  EXPECT_EQ(seen[1].status, PictureStatus::idle);
  ASSERT_EQ(seen[2].status, PictureStatus::complete);
  EXPECT_EQ(seen[2].sequence, 2u);
  EXPECT_EQ(seen[2].changedSince, 1u);
  ASSERT_TRUE(seen[2].areas.has_value());
  ASSERT_EQ(seen[2].areas->size(), 1u);
  // Rows 0 to 7 lost their square and rows 20 to 22 got one.
  EXPECT_TRUE(same((*seen[2].areas)[0], {0, 0, 64, 23}));
  EXPECT_EQ(seen[3].status, PictureStatus::idle);
}

TEST(WinStream, ASourceOfAnotherSizeIsScaledIntoTheConfiguredSizeWithItsChangesUnknown) {
  Fixture f(128, 96, [](Recorder& r) {
    return std::deque<ScriptedSource::Step>{
        kept(std::nullopt, 0xFF336699), after(r, 1, kept(base::PixelRect{0, 0, 4, 4}, 0xFF336699))};
  });
  const auto seen = f.run();
  ASSERT_GE(seen.size(), 2u);
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(seen[i].status, PictureStatus::complete);
    EXPECT_EQ(seen[i].width, 64);
    EXPECT_FALSE(seen[i].areas.has_value());
    EXPECT_EQ(seen[i].first & 0xFFFFFF, 0x336699u);
  }
}

TEST(WinStream, PicturesSkippedWhileTheProgramHoldsEverySurfaceLeaveTheNextOnesAreasUnknown) {
  // After the first two pictures, every tick changes the first pixel.
  auto count = std::make_shared<std::uint32_t>(0);
  ScriptedSource::Step changing = [count](Canvas& c) -> FrameResult {
    ++*count;
    std::memcpy(c.pixels(), count.get(), 4);
    return Frame{&c, std::vector<base::PixelRect>{{0, 0, 1, 1}}, false, {0, 0, 64, 48}};
  };
  Fixture f(
      64, 48,
      [changing](Recorder& r) {
        return std::deque<ScriptedSource::Step>{kept(std::nullopt, 0), after(r, 1, changing),
                                                after(r, 2, changing)};
      },
      2, changing, true);
  f.recorder.waitFor(2);
  std::this_thread::sleep_for(100ms);
  {
    std::lock_guard lock(f.recorder.mutex);
    // Both surfaces are held: nothing came after the first two pictures.
    ASSERT_EQ(f.recorder.seen.size(), 2u);
    f.recorder.hold = false;
    f.recorder.held.clear();
  }
  const auto seen = f.run(200ms);
  ASSERT_GE(seen.size(), 4u);
  EXPECT_EQ(seen[1].sequence, 2u);
  // The first picture after the skipped ones cannot say what changed since the one before it.
  EXPECT_GE(seen[2].sequence, 3u);
  EXPECT_FALSE(seen[2].areas.has_value());
  // Later ones can again, once one follows the picture before it.
  bool chained = false;
  for (std::size_t i = 3; i < seen.size(); ++i) {
    chained =
        chained || (seen[i].areas.has_value() && seen[i].changedSince + 1 == seen[i].sequence);
  }
  EXPECT_TRUE(chained);
}

TEST(WinStream, ASourceThatFailsStopsTheStreamWithItsErrorOnce) {
  Fixture f(64, 48, [](Recorder& r) {
    return std::deque<ScriptedSource::Step>{
        kept(std::nullopt, 0xFF000001), after(r, 1, [](Canvas&) -> FrameResult {
          return platform::win::makeError(platform::win::ErrorCode::windowGone,
                                          "The window is no longer available");
        })};
  });
  const auto seen = f.run();
  ASSERT_EQ(seen.size(), 1u);
  std::lock_guard lock(f.recorder.mutex);
  ASSERT_EQ(f.recorder.errors.size(), 1u);
  EXPECT_EQ(f.recorder.errors[0], "The window is no longer available");
}

TEST(WinStream, TheRowsThatDifferAreOneBand) {
  std::vector<std::uint8_t> a(16 * 10 * 4, 0);
  std::vector<std::uint8_t> b = a;
  EXPECT_FALSE(platform::win::changedRows(a.data(), b.data(), 64, 16, 10).has_value());
  b[5 * 64 + 60] = 1;
  auto rows = platform::win::changedRows(a.data(), b.data(), 64, 16, 10);
  ASSERT_TRUE(rows.has_value());
  EXPECT_TRUE(same(*rows, {0, 5, 16, 1}));
  b[2 * 64] = 1;
  b[9 * 64 + 63] = 1;
  rows = platform::win::changedRows(a.data(), b.data(), 64, 16, 10);
  ASSERT_TRUE(rows.has_value());
  EXPECT_TRUE(same(*rows, {0, 2, 16, 8}));
}

}  // namespace
}  // namespace sharecap::testing
