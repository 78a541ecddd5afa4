// Window streams, and display streams that leave windows out, in this process on a private X
// server: the bounded hand-over of every way a picture is made, and the changed areas of a window
// that other windows cover.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <thread>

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
  DisplayFilter excluding;
  excluding.display = display;
  excluding.rule = ApplicationRule::excluding;
  excluding.applications = {RunningApplication{static_cast<std::int32_t>(getpid()), "test"}};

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
  DisplayFilter excluding;
  excluding.display = display;
  excluding.rule = ApplicationRule::excluding;
  excluding.applications = {RunningApplication{static_cast<std::int32_t>(getpid()), "test"}};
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

}  // namespace
}  // namespace sharecap::platform::x11
