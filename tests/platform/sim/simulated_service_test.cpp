// Streams of the simulated service, watched from a recording stream output.
#include "platform/sim/simulated_service.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>

#include "platform/dispatch.h"

namespace sharecap::platform::sim {
namespace {

using namespace std::chrono_literals;

// Keeps every sample it is given (and with it the sample's picture) until told to let go.
class KeepingOutput final : public StreamOutput, public StreamDelegate {
 public:
  void didOutputSampleBuffer(Stream&, const SampleBuffer& sample, StreamOutputType type) override {
    std::lock_guard lock(mutex_);
    (type == StreamOutputType::screen ? screen : audio).push_back(sample);
    ++total_;
    arrived_.notify_all();
  }
  void didStopWithError(Stream&, const Error&) override {}

  std::size_t waitForTotal(std::size_t count, std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex_);
    arrived_.wait_for(lock, timeout, [&] { return total_ >= count; });
    return total_;
  }
  void letGo() {
    std::lock_guard lock(mutex_);
    screen.clear();
  }
  std::size_t screenCount() {
    std::lock_guard lock(mutex_);
    return screen.size();
  }

  std::vector<SampleBuffer> screen;
  std::vector<SampleBuffer> audio;

 private:
  std::mutex mutex_;
  std::condition_variable arrived_;
  std::size_t total_ = 0;
};

struct Fixture {
  explicit Fixture(StreamConfiguration configuration, Scenario scenario = demoScenario(1)) {
    service = std::make_unique<SimulatedService>(std::move(scenario));
    stream = service->makeStream(DisplayFilter{{1, 1920, 1080}, ApplicationRule::excluding, {}, {}},
                                 configuration, output);
    EXPECT_FALSE(stream->addStreamOutput(output, StreamOutputType::screen, queue));
    EXPECT_FALSE(stream->addStreamOutput(output, StreamOutputType::audio, queue));
  }
  void start() {
    const auto error = awaitCompletion<std::optional<Error>>(
        [this](std::function<void(std::optional<Error>)> done) { stream->startCapture(done); });
    EXPECT_FALSE(error);
  }
  // Stops the stream, then waits until the queue has handed over every sample already delivered.
  void stop() {
    awaitCompletion<std::optional<Error>>(
        [this](std::function<void(std::optional<Error>)> done) { stream->stopCapture(done); });
    Semaphore drained;
    queue.async([&drained] { drained.signal(); });
    drained.wait();
  }
  KeepingOutput output;
  SerialQueue queue{"test.sim"};
  std::unique_ptr<SimulatedService> service;
  std::shared_ptr<Stream> stream;
};

TEST(SimulatedStream, AConsumerHoldingEveryPictureMakesTheServiceSkip) {
  StreamConfiguration configuration;
  configuration.width = 64;
  configuration.height = 32;
  configuration.minimumFrameInterval = {1, 200};
  configuration.queueDepth = 3;
  Fixture f(configuration);
  f.start();
  f.output.waitForTotal(3, 5s);
  std::this_thread::sleep_for(200ms);  // room for 40 more pictures, had the pool allowed them
  EXPECT_EQ(f.output.screenCount(), 3u);
  f.output.letGo();
  EXPECT_GE(f.output.waitForTotal(6, 5s), 6u);
  f.stop();
}

TEST(SimulatedStream, PicturesMoveAndAudioIsATone) {
  StreamConfiguration configuration;
  configuration.width = 96;
  configuration.height = 48;
  configuration.minimumFrameInterval = {1, 100};
  configuration.queueDepth = 8;
  configuration.capturesAudio = true;
  Fixture f(configuration);
  f.start();
  f.output.waitForTotal(12, 5s);
  f.stop();

  ASSERT_GE(f.output.screen.size(), 2u);
  const PixelBuffer* first = f.output.screen[0].imageBuffer();
  const PixelBuffer* second = f.output.screen[1].imageBuffer();
  ASSERT_TRUE(first && second);
  EXPECT_EQ(first->width(), 96);
  EXPECT_EQ(first->height(), 48);
  EXPECT_NE(first->baseAddress(), second->baseAddress());
  EXPECT_FALSE(
      std::equal(first->baseAddress(), first->baseAddress() + 96 * 48 * 4, second->baseAddress()));

  ASSERT_FALSE(f.output.audio.empty());
  const SampleBuffer& block = f.output.audio[0];
  EXPECT_EQ(block.numSamples(), 480);
  AudioBufferList list;
  std::shared_ptr<const void> memory;
  ASSERT_EQ(block.getAudioBufferList(list, memory), kNoErr);
  ASSERT_EQ(list.numberBuffers, 1u);
  EXPECT_EQ(list.buffers[0].numberChannels, 2u);
  EXPECT_EQ(list.buffers[0].dataByteSize, 480u * 2 * 4);
  const auto* samples = static_cast<const float*>(list.buffers[0].data);
  float peak = 0;
  for (int i = 0; i < 960; ++i) peak = std::max(peak, std::abs(samples[i]));
  EXPECT_NEAR(peak, 0.5f, 0.01f);
}

}  // namespace
}  // namespace sharecap::platform::sim
