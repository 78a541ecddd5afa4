// The Windows sound source's contract as an AudioSource, on the endpoint that the environment
// picks (under wine: the capture endpoint of a private sound server, where a tone plays). Run by
// the Linux build's wasapi_wine_test.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "platform/win/wasapi_audio_source.h"

namespace sharecap::platform::win {
namespace {

using namespace std::chrono_literals;

// What a source delivered, as a consumer sees it.
struct Received {
  std::mutex mutex;
  std::condition_variable changed;
  std::size_t blocks = 0;
  std::size_t badBlocks = 0;  // not 480 frames of interleaved stereo floats
  float peak = 0.0f;
  std::function<void()> onBlock;  // run (once) inside the callback, on the source's thread

  void deliver(const std::shared_ptr<const SampleBuffer>& sample) {
    AudioBufferList list;
    std::shared_ptr<const void> memory;
    const bool good = sample->getAudioBufferList(list, memory) == kNoErr &&
                      sample->numSamples() == 480 && list.numberBuffers == 1 &&
                      list.buffers[0].numberChannels == 2 &&
                      list.buffers[0].dataByteSize == 480 * 2 * sizeof(float);
    std::function<void()> once;
    {
      std::lock_guard lock(mutex);
      ++blocks;
      if (!good) ++badBlocks;
      const auto* samples = static_cast<const float*>(list.buffers[0].data);
      for (std::size_t i = 0; good && i < 960; ++i) peak = std::max(peak, std::fabs(samples[i]));
      once = std::exchange(onBlock, nullptr);
    }
    changed.notify_all();
    if (once) once();
  }
  bool waitFor(std::size_t count) {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, 20s, [&] { return blocks >= count; });
  }
  std::size_t count() {
    std::lock_guard lock(mutex);
    return blocks;
  }
};

std::unique_ptr<AudioSource> connect() {
  auto connected = connectSystemSound(AudioSourceSettings{});
  if (auto* error = std::get_if<Error>(&connected)) {
    ADD_FAILURE() << error->localizedDescription;
    return nullptr;
  }
  return std::move(std::get<std::unique_ptr<AudioSource>>(connected));
}

std::optional<Error> start(AudioSource& source, Received& received) {
  return source.start(
      [&received](std::shared_ptr<const SampleBuffer> sample) { received.deliver(sample); },
      [](const Error& error) { ADD_FAILURE() << error.localizedDescription; });
}

// Blocks of 10 ms of stereo carry the tone; once stop() has returned nothing more comes, and a
// second stop, or a start after it, is harmless.
TEST(WasapiSourceTest, DeliversBlocksUntilStopped) {
  auto source = connect();
  ASSERT_TRUE(source);
  Received received;
  ASSERT_FALSE(start(*source, received));
  ASSERT_TRUE(received.waitFor(100));
  source->stop();
  const std::size_t atStop = received.count();
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(received.count(), atStop);
  EXPECT_EQ(received.badBlocks, 0u);
  EXPECT_GT(received.peak, 0.2f) << "the tone";
  source->stop();
  EXPECT_TRUE(start(*source, received).has_value());
}

// A consumer may stop the source from inside its callback, and two threads may stop it at once.
TEST(WasapiSourceTest, StopsFromItsOwnCallbackAndFromTwoThreads) {
  for (const bool fromCallback : {true, false}) {
    SCOPED_TRACE(fromCallback ? "from the callback" : "from two threads");
    auto source = connect();
    ASSERT_TRUE(source);
    Received received;
    std::atomic<bool> stopped = false;
    if (fromCallback) {
      received.onBlock = [&] {
        source->stop();
        stopped = true;
      };
    }
    ASSERT_FALSE(start(*source, received));
    ASSERT_TRUE(received.waitFor(1));
    if (!fromCallback) {
      std::jthread other([&] { source->stop(); });
      source->stop();
      stopped = true;
    }
    while (!stopped) std::this_thread::sleep_for(1ms);
    const std::size_t atStop = received.count();
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(received.count(), atStop);
    source.reset();
  }
}

// A source that is never started, or dropped while it runs, ends at once.
TEST(WasapiSourceTest, GoesAwayAtOnceStartedOrNot) {
  for (const bool started : {false, true}) {
    auto source = connect();
    ASSERT_TRUE(source);
    Received received;
    if (started) {
      ASSERT_FALSE(start(*source, received));
      ASSERT_TRUE(received.waitFor(1));
    }
    const auto before = std::chrono::steady_clock::now();
    source.reset();
    EXPECT_LT(std::chrono::steady_clock::now() - before, 1s);
  }
}

}  // namespace
}  // namespace sharecap::platform::win
