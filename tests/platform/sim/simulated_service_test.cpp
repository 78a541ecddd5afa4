// Streams of the simulated service, watched from a recording stream output.
#include "platform/sim/simulated_service.h"

#include <gtest/gtest.h>

#include <semaphore>

#include "base/dispatch.h"
#include "bounded_handover.h"

namespace sharecap::platform::sim {
namespace {

using namespace std::chrono_literals;
using testing::KeepingOutput;

// Streams of the simulated service are started, recorded and stopped here, and the recording is
// then compared with the configuration that asked for it. One serial queue carries both screen and
// sound to a single output. Starting and stopping block on the stream's completion, and the
// samples are read only after the stop has emptied the queue. The test of bounded handover builds
// its own service and leaves the judging to a shared helper.
struct Fixture {
  explicit Fixture(StreamConfiguration configuration, Scenario scenario = demoScenario(1)) {
    service = std::make_unique<SimulatedService>(std::move(scenario));
    stream = service->makeStream(DisplayFilter{{1, 1920, 1080}, ApplicationRule::excluding, {}, {}},
                                 configuration, output);
    EXPECT_FALSE(stream->addStreamOutput(output, StreamOutputType::screen, queue));
    EXPECT_FALSE(stream->addStreamOutput(output, StreamOutputType::audio, queue));
  }
  void start() {
    const auto error = base::awaitCompletion<std::optional<Error>>(
        [this](std::function<void(std::optional<Error>)> done) { stream->startCapture(done); });
    EXPECT_FALSE(error);
  }
  // Stops the stream, then waits until the queue has handed over every sample already delivered.
  void stop() {
    base::awaitCompletion<std::optional<Error>>(
        [this](std::function<void(std::optional<Error>)> done) { stream->stopCapture(done); });
    // The queue is serial, so this marker runs only after the samples queued before it have been
    // handed over.
    std::binary_semaphore drained{0};
    queue.async([&drained] { drained.release(); });
    drained.acquire();
  }
  // Members are destroyed in reverse order: the stream goes first, while the queue and the output
  // it was given still exist.
  KeepingOutput output;
  base::SerialQueue queue{"test.sim"};
  std::unique_ptr<SimulatedService> service;
  std::shared_ptr<Stream> stream;
};

TEST(SimulatedStream, HandOverIsBounded) {
  StreamConfiguration configuration;
  configuration.width = 64;
  configuration.height = 32;
  configuration.minimumFrameInterval = {1, 200};
  configuration.queueDepth = 3;
  configuration.capturesAudio = true;
  SimulatedService service(demoScenario(1));
  testing::expectBoundedHandover(service,
                                 DisplayFilter{{1, 1920, 1080}, ApplicationRule::excluding, {}, {}},
                                 configuration, 500ms);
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
  // The checks below need two pictures to compare and one block of sound.
  f.output.waitFor(2, 1, 5s);
  f.stop();

  const auto screen = f.output.screen();
  const auto audio = f.output.audio();
  ASSERT_GE(screen.size(), 2u);
  const PixelBuffer* first = screen[0].imageBuffer();
  const PixelBuffer* second = screen[1].imageBuffer();
  ASSERT_TRUE(first && second);
  EXPECT_EQ(first->width(), 96);
  EXPECT_EQ(first->height(), 48);
  // Kept pictures must have memory of their own; a shared buffer would make the next comparison
  // one of a picture with itself.
  EXPECT_NE(first->baseAddress(), second->baseAddress());
  // Compares 96 * 48 * 4 = 18432 bytes as one run, which takes the rows to be 384 bytes apart with
  // no padding. One differing byte is enough.
  EXPECT_FALSE(
      std::equal(first->baseAddress(), first->baseAddress() + 96 * 48 * 4, second->baseAddress()));

  ASSERT_FALSE(audio.empty());
  const SampleBuffer& block = audio[0];
  EXPECT_EQ(block.numSamples(), 480);
  AudioBufferList list;
  // The list carries a bare data pointer, so this stays in scope until the samples have been read.
  std::shared_ptr<const void> memory;
  ASSERT_EQ(block.getAudioBufferList(list, memory), kNoErr);
  ASSERT_EQ(list.numberBuffers, 1u);
  EXPECT_EQ(list.buffers[0].numberChannels, 2u);
  // Both channels share one buffer: 480 frames of two 4-byte floats make 3840 bytes, or the 960
  // values scanned below.
  EXPECT_EQ(list.buffers[0].dataByteSize, 480u * 2 * 4);
  const auto* samples = static_cast<const float*>(list.buffers[0].data);
  float peak = 0;
  // Takes the largest swing of either sign over both channels. Silence would leave 0 and fail, as
  // would a tone peaking outside 0.49 to 0.51.
  for (int i = 0; i < 960; ++i) peak = std::max(peak, std::abs(samples[i]));
  EXPECT_NEAR(peak, 0.5f, 0.01f);
}

}  // namespace
}  // namespace sharecap::platform::sim
