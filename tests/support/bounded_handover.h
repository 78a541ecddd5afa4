#pragma once

// Checks the bounded hand-over that every backend promises (capture_service.h): a consumer that
// keeps every sample it is given holds at most queueDepth pictures, and a number of sound blocks
// that stops growing, however long it stalls; once it lets go, the stream delivers again.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <semaphore>
#include <thread>
#include <vector>

#include "base/dispatch.h"
#include "platform/capture_service.h"

namespace sharecap::testing {

// Keeps every sample it is given (and with it the sample's memory) until told to let go.
class KeepingOutput final : public platform::StreamOutput, public platform::StreamDelegate {
 public:
  void didOutputSampleBuffer(platform::Stream&, const platform::SampleBuffer& sample,
                             platform::StreamOutputType type) override {
    // Screen samples without a picture (idle ones) hold no surface, so they are not kept.
    const bool screen = type == platform::StreamOutputType::screen;
    std::lock_guard lock(mutex_);
    if (screen) ++screenSamples_;
    if (screen && sample.imageBuffer() == nullptr) return;
    (screen ? screen_ : audio_).push_back(sample);
    ++(screen ? pictures_ : blocks_);
    arrived_.notify_all();
  }
  void didStopWithError(platform::Stream&, const platform::Error& error) override {
    std::lock_guard lock(mutex_);
    stopError_ = error;
    arrived_.notify_all();
  }

  // Waits until `pictures` pictures and `blocks` blocks have arrived in all; false on time-out.
  bool waitFor(std::size_t pictures, std::size_t blocks, std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex_);
    return arrived_.wait_for(lock, timeout,
                             [&] { return pictures_ >= pictures && blocks_ >= blocks; });
  }
  void letGo() {
    std::lock_guard lock(mutex_);
    screen_.clear();
    audio_.clear();
  }
  // Samples held now, and delivered in all.
  struct Counts {
    std::size_t heldPictures, heldBlocks, pictures, blocks;
  };
  Counts counts() {
    std::lock_guard lock(mutex_);
    return {screen_.size(), audio_.size(), pictures_, blocks_};
  }
  std::vector<platform::SampleBuffer> screen() {
    std::lock_guard lock(mutex_);
    return screen_;
  }
  std::vector<platform::SampleBuffer> audio() {
    std::lock_guard lock(mutex_);
    return audio_;
  }
  // Every screen sample that arrived, idle ones too.
  std::size_t screenSamples() {
    std::lock_guard lock(mutex_);
    return screenSamples_;
  }
  std::optional<platform::Error> stopError() {
    std::lock_guard lock(mutex_);
    return stopError_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable arrived_;
  std::vector<platform::SampleBuffer> screen_;
  std::vector<platform::SampleBuffer> audio_;
  std::size_t pictures_ = 0;
  std::size_t blocks_ = 0;
  std::size_t screenSamples_ = 0;
  std::optional<platform::Error> stopError_;
};

// Starts a stream of `filter` on `service` with `configuration`, stalls while holding everything
// it delivers, and checks the bounds; then lets go and checks that delivery resumes. The content
// must keep changing (a backend sends pictures only on change), and with capturesAudio a sound
// source must be there. `stall` should be well beyond the time the stream's pools take to run dry.
inline void expectBoundedHandover(platform::CaptureService& service,
                                  const platform::ContentFilter& filter,
                                  const platform::StreamConfiguration& configuration,
                                  std::chrono::milliseconds stall = std::chrono::seconds(1)) {
  using namespace std::chrono_literals;
  KeepingOutput output;
  base::SerialQueue videoQueue("test.handover.video");
  base::SerialQueue audioQueue("test.handover.audio");
  const auto stream = service.makeStream(filter, configuration, output);
  ASSERT_TRUE(stream);
  ASSERT_FALSE(stream->addStreamOutput(output, platform::StreamOutputType::screen, videoQueue));
  const bool audio = configuration.capturesAudio;
  if (audio) {
    ASSERT_FALSE(stream->addStreamOutput(output, platform::StreamOutputType::audio, audioQueue));
  }
  const auto call = [&stream](void (platform::Stream::*operation)(platform::CompletionHandler)) {
    return base::awaitCompletion<std::optional<platform::Error>>(
        [&](std::function<void(std::optional<platform::Error>)> done) {
          ((*stream).*operation)(std::move(done));
        });
  };
  ASSERT_FALSE(call(&platform::Stream::startCapture));

  const auto depth = static_cast<std::size_t>(configuration.queueDepth);
  EXPECT_TRUE(output.waitFor(depth, audio ? 1 : 0, 10s)) << "the stream delivered too little";
  std::this_thread::sleep_for(stall);
  const auto stalled = output.counts();
  std::this_thread::sleep_for(stall);
  const auto later = output.counts();
  EXPECT_LE(later.heldPictures, depth);
  EXPECT_EQ(later.pictures, stalled.pictures) << "pictures kept coming while all were held";
  EXPECT_EQ(later.blocks, stalled.blocks) << "sound kept coming while every block was held";

  output.letGo();
  EXPECT_TRUE(output.waitFor(later.pictures + 1, audio ? later.blocks + 1 : 0, 10s))
      << "delivery did not resume after the consumer let go";
  call(&platform::Stream::stopCapture);
  // Samples already queued are handed over before the output goes.
  for (base::SerialQueue* queue : {&videoQueue, &audioQueue}) {
    std::binary_semaphore drained{0};
    queue->async([&drained] { drained.release(); });
    drained.acquire();
  }
}

// Starts a stream of `filter` and blocks its screen queue for `stall`, as a consumer blocked in a
// write to a full pipe does, then lets it go: what waited for it meanwhile is at most the one
// newest sample (and one that comes as it resumes), however long the stall, whether the content
// changes or not (an idle tick must not queue either).
inline void expectStalledQueueHoldsNoBacklog(
    platform::CaptureService& service, const platform::ContentFilter& filter,
    const platform::StreamConfiguration& configuration,
    std::chrono::milliseconds stall = std::chrono::seconds(1)) {
  using namespace std::chrono_literals;
  KeepingOutput output;
  base::SerialQueue videoQueue("test.stalled.video");
  const auto stream = service.makeStream(filter, configuration, output);
  ASSERT_TRUE(stream);
  ASSERT_FALSE(stream->addStreamOutput(output, platform::StreamOutputType::screen, videoQueue));
  const auto call = [&stream](void (platform::Stream::*operation)(platform::CompletionHandler)) {
    return base::awaitCompletion<std::optional<platform::Error>>(
        [&](std::function<void(std::optional<platform::Error>)> done) {
          ((*stream).*operation)(std::move(done));
        });
  };
  ASSERT_FALSE(call(&platform::Stream::startCapture));
  ASSERT_TRUE(output.waitFor(1, 0, 10s)) << "no first picture";
  output.letGo();
  std::binary_semaphore release{0};
  std::binary_semaphore blocked{0};
  videoQueue.async([&] {
    blocked.release();
    release.acquire();
  });
  blocked.acquire();
  std::this_thread::sleep_for(stall);
  const std::size_t before = output.screenSamples();
  release.release();
  std::binary_semaphore drained{0};
  videoQueue.async([&drained] { drained.release(); });
  drained.acquire();
  EXPECT_LE(output.screenSamples() - before, 2u) << "samples piled up behind a stalled consumer";
  call(&platform::Stream::stopCapture);
}

}  // namespace sharecap::testing
