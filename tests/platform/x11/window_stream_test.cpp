// Window streams, and display streams that leave windows out, in this process on a private X
// server: the bounded hand-over of every way a picture is made, and the changed areas of a window
// that other windows cover.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <utility>

#include "base/dispatch.h"
#include "bounded_handover.h"
#include "desktop_client.h"
#include "platform/x11/x11_service.h"
#include "private_x_server.h"

namespace sharecap::platform::x11 {
namespace {

using namespace std::chrono_literals;
using testing::DesktopClient;
using testing::DesktopClientOptions;
using testing::PrivateXServer;

StreamConfiguration sized(std::int64_t width, std::int64_t height) {
  StreamConfiguration configuration;
  configuration.width = width;
  configuration.height = height;
  configuration.minimumFrameInterval = {1, 30};
  configuration.queueDepth = 3;
  return configuration;
}

class WindowStreamTest : public ::testing::Test {
 protected:
  void SetUp() override {
    server_ = std::make_unique<PrivateXServer>();
    ASSERT_TRUE(server_->running()) << server_->failure();
    setenv("DISPLAY", server_->display().c_str(), 1);
    others_ = std::make_unique<DesktopClient>(*server_);
  }

  Display firstDisplay() {
    using Answer = std::pair<std::optional<ShareableContent>, std::optional<Error>>;
    auto answer = base::awaitCompletion<Answer>([this](std::function<void(Answer)> done) {
      service_.getShareableContent(true, true, [done](auto content, auto error) {
        done({std::move(content), std::move(error)});
      });
    });
    if (!answer.first || answer.first->displays.empty()) return {};
    return answer.first->displays.front();
  }

  X11Service service_;
  std::unique_ptr<PrivateXServer> server_;
  std::unique_ptr<DesktopClient> others_;
};

DesktopIndependentWindowFilter windowFilter(std::uint32_t id) {
  DesktopIndependentWindowFilter filter;
  filter.window.windowID = id;
  return filter;
}

// A filter of `display` that leaves this test's windows and its children's out.
DisplayFilter excludingThisTest(const Display& display) {
  DisplayFilter excluding;
  excluding.display = display;
  excluding.rule = ApplicationRule::excluding;
  excluding.applications = {RunningApplication{static_cast<std::int32_t>(getpid()), "test"}};
  return excluding;
}

TEST_F(WindowStreamTest, EveryWayOfMakingPicturesHandsOverABoundedNumber) {
  const auto moving = others_->window("0 0 320 180 204080 title=Moving");
  ASSERT_NE(moving, 0u);
  ASSERT_EQ(others_->command("animate " + std::to_string(moving) + " 60"), "ok");
  // This test's child: a display filter that excludes this process leaves its window out, and the
  // pictures are composed.
  DesktopClient child(*server_, DesktopClientOptions{.childOfTest = true});
  ASSERT_NE(child.window("100 50 150 100 C04040 title=Left%20out"), 0u);
  const Display display = firstDisplay();
  ASSERT_NE(display.displayID, 0u);
  const DisplayFilter excluding = excludingThisTest(display);

  struct Case {
    const char* name;
    ContentFilter filter;
    StreamConfiguration configuration;
  };
  const Case cases[] = {
      {"window at its own size", windowFilter(moving), sized(320, 180)},
      {"window scaled", windowFilter(moving), sized(160, 90)},
      {"composed display at its own size", excluding, sized(display.width, display.height)},
      {"composed display scaled", excluding, sized(640, 360)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::expectBoundedHandover(service_, c.filter, c.configuration);
  }
}

// A still window sends an idle tick for every interval; a consumer blocked meanwhile must find
// no backlog of them, nor of the composed display's pictures.
TEST_F(WindowStreamTest, AStalledConsumerFindsNoBacklog) {
  const auto still = others_->window("0 0 320 180 204080 title=Still");
  ASSERT_NE(still, 0u);
  const Display display = firstDisplay();
  ASSERT_NE(display.displayID, 0u);
  const DisplayFilter excluding = excludingThisTest(display);
  testing::expectStalledQueueHoldsNoBacklog(service_, windowFilter(still), sized(320, 180));
  testing::expectStalledQueueHoldsNoBacklog(service_, excluding, sized(640, 360));
}

// Records what a stream delivers.
class Recorder final : public StreamOutput, public StreamDelegate {
 public:
  void didOutputSampleBuffer(Stream&, const SampleBuffer& sample, StreamOutputType) override {
    std::lock_guard lock(mutex_);
    samples_.push_back(sample);
    changed_.notify_all();
  }
  void didStopWithError(Stream&, const Error&) override {}
  // The next complete picture after those seen before; none after `timeout`.
  std::optional<SampleBuffer> nextPicture(std::chrono::milliseconds timeout = 10s) {
    std::unique_lock lock(mutex_);
    std::optional<SampleBuffer> found;
    changed_.wait_for(lock, timeout, [&] {
      for (; seen_ < samples_.size(); ++seen_) {
        if (samples_[seen_].pictureInfo().status == PictureStatus::complete) {
          found = samples_[seen_++];
          return true;
        }
      }
      return false;
    });
    return found;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<SampleBuffer> samples_;
  std::size_t seen_ = 0;
};

std::optional<Error> call(Stream& stream, void (Stream::*operation)(CompletionHandler)) {
  return base::awaitCompletion<std::optional<Error>>(
      [&](std::function<void(std::optional<Error>)> done) {
        (stream.*operation)(std::move(done));
      });
}

TEST_F(WindowStreamTest, AChangeOfACoveredWindowComesWithItsArea) {
  const auto window = others_->window("100 100 400 200 000080 title=Covered");
  ASSERT_NE(window, 0u);
  ASSERT_NE(others_->window("50 50 600 400 808080 title=Cover"), 0u);
  Recorder recorder;
  base::SerialQueue queue("test.x11.window");
  const auto stream = service_.makeStream(windowFilter(window), sized(400, 200), recorder);
  ASSERT_FALSE(stream->addStreamOutput(recorder, StreamOutputType::screen, queue));
  ASSERT_FALSE(call(*stream, &Stream::startCapture));
  const auto first = recorder.nextPicture();
  ASSERT_TRUE(first);
  EXPECT_FALSE(first->pictureInfo().changedAreas) << "the first picture is all new";

  ASSERT_EQ(others_->command("rect " + std::to_string(window) + " 100 50 80 40 FF0000"), "ok");
  std::optional<SampleBuffer> changed;
  for (int i = 0; i < 20 && !changed; ++i) {
    auto next = recorder.nextPicture();
    ASSERT_TRUE(next);
    const PixelBuffer* picture = next->imageBuffer();
    ASSERT_NE(picture, nullptr);
    const std::uint8_t* pixel = picture->baseAddress() + 70 * picture->bytesPerRow() + 140 * 4;
    if (pixel[2] > 200 && pixel[0] < 60) changed = next;  // red, painted while covered
  }
  ASSERT_TRUE(changed);
  const auto& rects = changed->pictureInfo().changedAreas;
  ASSERT_TRUE(rects);
  ASSERT_FALSE(rects->empty());
  std::int32_t x0 = 400, y0 = 200, x1 = 0, y1 = 0;
  for (const auto& r : *rects) {
    x0 = std::min(x0, r.x);
    y0 = std::min(y0, r.y);
    x1 = std::max(x1, r.x + r.width);
    y1 = std::max(y1, r.y + r.height);
  }
  EXPECT_LE(x0, 100);
  EXPECT_LE(y0, 50);
  EXPECT_GE(x1, 180);
  EXPECT_GE(y1, 90);
  EXPECT_LT((x1 - x0) * (y1 - y0), 400 * 200 / 2) << "not the whole picture";
  EXPECT_FALSE(call(*stream, &Stream::stopCapture));
}

// Copies every complete picture's pixels out at once, so that the stream's buffers go back.
class PictureLog final : public StreamOutput, public StreamDelegate {
 public:
  struct Entry {
    PictureInfo info;
    std::int32_t width = 0;
    std::int32_t height = 0;
    std::vector<std::uint32_t> rgb;  // 0xRRGGBB, row after row
  };
  void didOutputSampleBuffer(Stream&, const SampleBuffer& sample, StreamOutputType) override {
    const PixelBuffer* picture = sample.imageBuffer();
    if (sample.pictureInfo().status != PictureStatus::complete || picture == nullptr) return;
    Entry entry{sample.pictureInfo(), picture->width(), picture->height(), {}};
    entry.rgb.reserve(static_cast<std::size_t>(entry.width) * entry.height);
    for (std::int32_t y = 0; y < entry.height; ++y) {
      const std::uint8_t* row = picture->baseAddress() + y * picture->bytesPerRow();
      for (std::int32_t x = 0; x < entry.width; ++x) {
        const std::uint8_t* p = row + x * 4;
        entry.rgb.push_back((std::uint32_t{p[2]} << 16) | (std::uint32_t{p[1]} << 8) | p[0]);
      }
    }
    std::lock_guard lock(mutex_);
    entries_.push_back(std::move(entry));
    changed_.notify_all();
  }
  void didStopWithError(Stream&, const Error&) override {}
  // The pictures that came since the last call; waits up to `timeout` for the first.
  std::vector<Entry> take(std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, timeout, [&] { return !entries_.empty(); });
    return std::exchange(entries_, {});
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<Entry> entries_;
};

// What the window shows: a background and the rectangles painted over it, in order.
struct WindowContent {
  std::uint32_t background;
  std::vector<std::pair<PixelRect, std::uint32_t>> painted;
  std::uint32_t at(std::int32_t x, std::int32_t y) const {
    std::uint32_t colour = background;
    for (const auto& [r, c] : painted) {
      if (x >= r.x && x < r.x + r.width && y >= r.y && y < r.y + r.height) colour = c;
    }
    return colour;
  }
  bool matches(const PictureLog::Entry& e) const {
    for (std::int32_t y = 0; y < e.height; ++y) {
      for (std::int32_t x = 0; x < e.width; ++x) {
        if (e.rgb[static_cast<std::size_t>(y * e.width + x)] != at(x, y)) return false;
      }
    }
    return true;
  }
};

// The first pixel that differs from the previous picture outside the areas said to have changed.
std::string changeOutsideAreas(const PictureLog::Entry& before, const PictureLog::Entry& after) {
  if (!after.info.changedAreas || after.info.changedSince != before.info.sequence) return "";
  for (std::int32_t y = 0; y < after.height; ++y) {
    for (std::int32_t x = 0; x < after.width; ++x) {
      const auto i = static_cast<std::size_t>(y * after.width + x);
      if (before.rgb[i] == after.rgb[i]) continue;
      const auto& areas = *after.info.changedAreas;
      if (std::none_of(areas.begin(), areas.end(), [&](const PixelRect& r) {
            return x >= r.x && x < r.x + r.width && y >= r.y && y < r.y + r.height;
          })) {
        return "(" + std::to_string(x) + ", " + std::to_string(y) + ") of picture " +
               std::to_string(after.info.sequence);
      }
    }
  }
  return "";
}

// Only the rows that changed are grabbed again: every picture must still be the window's whole
// content at some moment (never old rows beside new ones), also once a reparent or a resize gave
// the window a new pixmap, and its changed areas must hold every pixel that changed.
TEST_F(WindowStreamTest, PicturesMadeOfChangedRowsAreTheWindowsWholeContent) {
  const auto window = others_->window("100 100 320 200 0000FF title=Typed");
  ASSERT_NE(window, 0u);
  ASSERT_NE(others_->window("330 150 200 100 808080 title=Cover"), 0u);
  const auto frame = others_->window("0 0 800 600 000000 title=Frame");
  ASSERT_NE(frame, 0u);
  ASSERT_EQ(others_->command("reparent " + std::to_string(frame) + " 0 0 0"), "ok");
  ASSERT_EQ(others_->command("unmap " + std::to_string(frame)), "ok");
  PictureLog log;
  base::SerialQueue queue("test.x11.window");
  StreamConfiguration configuration = sized(320, 200);
  configuration.showsCursor = false;
  const auto stream = service_.makeStream(windowFilter(window), configuration, log);
  ASSERT_FALSE(stream->addStreamOutput(log, StreamOutputType::screen, queue));
  ASSERT_FALSE(call(*stream, &Stream::startCapture));

  const std::string w = std::to_string(window);
  std::vector<WindowContent> seen{{0x0000FF, {}}};  // every state the window has been in
  std::optional<PictureLog::Entry> last;
  // Takes pictures until one shows the window's current content; checks each on the way.
  // `scaled`: the window is not of the pictures' size for a while, so pictures before the one
  // that shows it are not its content.
  const auto expectShown = [&](const std::string& step, bool scaled = false) {
    SCOPED_TRACE(step);
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    while (std::chrono::steady_clock::now() < deadline) {
      for (auto& entry : log.take(200ms)) {
        ASSERT_EQ(entry.width, 320);
        ASSERT_EQ(entry.height, 200);
        EXPECT_TRUE(scaled || std::any_of(seen.begin(), seen.end(),
                                          [&](const WindowContent& c) { return c.matches(entry); }))
            << "picture " << entry.info.sequence << " mixes rows of different moments";
        if (last) {
          EXPECT_EQ(changeOutsideAreas(*last, entry), "");
        }
        last = std::move(entry);
        if (seen.back().matches(*last)) return;
      }
    }
    ADD_FAILURE() << "the window's content never showed";
  };
  const auto paint = [&](PixelRect r, std::uint32_t colour) {
    char hex[7];
    std::snprintf(hex, sizeof hex, "%06X", colour);
    ASSERT_EQ(
        others_->command("rect " + w + " " + std::to_string(r.x) + " " + std::to_string(r.y) + " " +
                         std::to_string(r.width) + " " + std::to_string(r.height) + " " + hex),
        "ok");
    WindowContent next = seen.back();
    next.painted.emplace_back(r, colour);
    seen.push_back(std::move(next));
    expectShown("rect at " + std::to_string(r.x) + ", " + std::to_string(r.y));
  };
  const auto refill = [&](const std::string& what, std::uint32_t colour, bool scaled = false) {
    char hex[7];
    std::snprintf(hex, sizeof hex, "%06X", colour);
    ASSERT_EQ(others_->command("fill " + w + " " + hex), "ok");
    seen.push_back({colour, {}});
    expectShown(what, scaled);
  };
  expectShown("the first picture");
  // Glyph-sized changes here and there, some where the other window covers this one.
  const std::pair<PixelRect, std::uint32_t> typed[] = {
      {{8, 8, 8, 14}, 0xFFFFFF},    {{16, 8, 8, 14}, 0xFFFF00},    {{24, 8, 8, 14}, 0x00FF00},
      {{240, 60, 8, 14}, 0xFF0000}, {{0, 186, 320, 14}, 0x00FFFF}, {{300, 100, 20, 90}, 0xFF00FF},
      {{8, 8, 8, 14}, 0x000000}};
  for (const auto& [r, colour] : typed) paint(r, colour);

  // A reparent gives the window a new pixmap: the first picture after it is whole again.
  ASSERT_EQ(others_->command("map " + std::to_string(frame)), "ok");
  ASSERT_EQ(others_->command("reparent " + w + " " + std::to_string(frame) + " 40 40"), "ok");
  refill("reparented", 0x00FF00);
  paint({100, 100, 8, 14}, 0xFF0000);
  paint({108, 100, 8, 14}, 0x0000FF);
  // A resize too, and back to the stream's size, so that the pictures are not scaled.
  ASSERT_EQ(others_->command("resize " + w + " 200 100"), "ok");
  ASSERT_EQ(others_->command("fill " + w + " FFFF00"), "ok");
  std::this_thread::sleep_for(300ms);
  ASSERT_EQ(others_->command("resize " + w + " 320 200"), "ok");
  refill("resized back", 0xFF00FF, true);
  paint({50, 150, 8, 14}, 0x00FFFF);
  paint({58, 150, 8, 14}, 0xFFFFFF);
  EXPECT_FALSE(call(*stream, &Stream::stopCapture));
}

}  // namespace
}  // namespace sharecap::platform::x11
