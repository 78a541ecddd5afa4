// The one way every stream hands over its samples and its end: what a consumer that is held up
// gets, and what it never gets.
#include "platform/stream_routes.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <semaphore>

#include "null_capture.h"

namespace sharecap::platform {
namespace {

using namespace std::chrono_literals;

// Records every sample and error it is told of.
class Recorder final : public StreamOutput, public StreamDelegate {
 public:
  void didOutputSampleBuffer(Stream&, const SampleBuffer& sample, StreamOutputType type) override {
    std::lock_guard lock(mutex);
    (type == StreamOutputType::screen ? screen : audio).push_back(sample);
  }
  void didStopWithError(Stream&, const Error& error) override {
    std::lock_guard lock(mutex);
    errors.push_back(error.localizedDescription);
    screenBeforeError = screen.size();
  }
  std::mutex mutex;
  std::vector<SampleBuffer> screen;
  std::vector<SampleBuffer> audio;
  std::vector<std::string> errors;
  std::size_t screenBeforeError = 0;
};

std::shared_ptr<const SampleBuffer> picture(std::int32_t tag, bool withPicture = true) {
  auto sample = std::make_shared<SampleBuffer>();
  sample->setPictureInfo({withPicture ? PictureStatus::complete : PictureStatus::idle,
                          std::vector<PixelRect>{{tag, 0, 1, 1}}});
  if (withPicture) sample->setImageBuffer(PixelBuffer(1, 1, 4, nullptr, nullptr));
  return sample;
}

struct Fixture {
  Fixture() {
    routes.add(recorder, StreamOutputType::screen, video);
    routes.add(recorder, StreamOutputType::audio, sound);
  }
  // Holds the screen queue until the returned semaphore is released.
  std::shared_ptr<std::binary_semaphore> holdVideo() {
    auto release = std::make_shared<std::binary_semaphore>(0);
    std::binary_semaphore held{0};
    video.async([&held, release] {
      held.release();
      release->acquire();
    });
    held.acquire();
    return release;
  }
  // Waits until nothing waits on either queue: a mailbox queues its next item only once the one
  // before is done, so each pass of a marker lets at least one item through while any waits.
  void drain() {
    for (std::size_t before = SIZE_MAX;;) {
      for (base::SerialQueue* queue : {&video, &sound}) {
        std::binary_semaphore done{0};
        queue->async([&done] { done.release(); });
        done.acquire();
      }
      std::lock_guard lock(recorder.mutex);
      const std::size_t now =
          recorder.screen.size() + recorder.audio.size() + recorder.errors.size();
      if (now == before) return;
      before = now;
    }
  }
  base::SerialQueue video{"test.routes.video"};
  base::SerialQueue sound{"test.routes.audio"};
  testing::NullStream stream;
  Recorder recorder;
  StreamRoutes routes{stream, recorder};
};

TEST(StreamRoutes, AReplacedPictureLeavesTheNextOneWithItsChangesUnknown) {
  Fixture fixture;
  auto release = fixture.holdVideo();
  fixture.routes.deliver(StreamOutputType::screen, picture(1));
  fixture.routes.deliver(StreamOutputType::screen, picture(2));
  // An idle tick never displaces the picture that waits.
  fixture.routes.deliver(StreamOutputType::screen, picture(3, false));
  release->release();
  fixture.drain();
  fixture.routes.deliver(StreamOutputType::screen, picture(4));
  fixture.drain();
  std::lock_guard lock(fixture.recorder.mutex);
  ASSERT_EQ(fixture.recorder.screen.size(), 2u);
  EXPECT_EQ(fixture.recorder.screen[0].pictureInfo().status, PictureStatus::complete);
  // Its areas counted from picture 1, which the program never saw.
  EXPECT_FALSE(fixture.recorder.screen[0].pictureInfo().changedAreas);
  // Picture 4 counts from picture 2, which it saw.
  ASSERT_TRUE(fixture.recorder.screen[1].pictureInfo().changedAreas);
  EXPECT_EQ(fixture.recorder.screen[1].pictureInfo().changedAreas->front().x, 4);
}

TEST(StreamRoutes, SoundIsARingThatDropsTheOldestBlocks) {
  Fixture fixture;
  std::binary_semaphore release{0};
  fixture.sound.async([&release] { release.acquire(); });
  for (int i = 0; i < 100; ++i) {
    auto block = std::make_shared<SampleBuffer>();
    block->setAudio(i, {}, nullptr);
    fixture.routes.deliver(StreamOutputType::audio, block);
  }
  release.release();
  fixture.drain();
  std::lock_guard lock(fixture.recorder.mutex);
  ASSERT_EQ(fixture.recorder.audio.size(), StreamRoutes::kSoundBlocks);
  EXPECT_EQ(fixture.recorder.audio.back().numSamples(), 99);
}

TEST(StreamRoutes, TheErrorIsToldOnceAfterTheSamplesBeforeItAndNothingAfterTheGate) {
  Fixture fixture;
  fixture.routes.deliver(StreamOutputType::screen, picture(1));
  fixture.routes.fail({"test", 1, "gone"});
  fixture.routes.fail({"test", 2, "again"});
  fixture.routes.deliver(StreamOutputType::screen, picture(2));
  fixture.drain();
  {
    std::lock_guard lock(fixture.recorder.mutex);
    EXPECT_EQ(fixture.recorder.errors, std::vector<std::string>{"gone"});
    EXPECT_EQ(fixture.recorder.screenBeforeError, 1u);
    EXPECT_EQ(fixture.recorder.screen.size(), 1u);
  }
  Fixture closed;
  auto release = closed.holdVideo();
  closed.routes.deliver(StreamOutputType::screen, picture(1));
  closed.routes.fail({"test", 1, "gone"});
  closed.routes.close();
  release->release();
  closed.drain();
  std::lock_guard lock(closed.recorder.mutex);
  EXPECT_TRUE(closed.recorder.screen.empty());
  EXPECT_TRUE(closed.recorder.errors.empty());
}

}  // namespace
}  // namespace sharecap::platform
