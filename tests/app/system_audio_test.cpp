// Streams that take pictures from one service and sound from a source of system sound.
#include "app/system_audio.h"

#include <gtest/gtest.h>

#include <semaphore>
#include <thread>

#include "base/dispatch.h"
#include "bounded_handover.h"
#include "fake_audio_source.h"
#include "platform/sim/simulated_service.h"

namespace sharecap::app {
namespace {

using namespace sharecap::platform;

using namespace std::chrono_literals;
using testing::FakeSound;
using testing::KeepingOutput;

// Records which stream each callback named, on top of keeping the samples.
class WatchingOutput final : public StreamOutput, public StreamDelegate {
 public:
  void didOutputSampleBuffer(Stream& stream, const SampleBuffer& sample,
                             StreamOutputType type) override {
    {
      std::lock_guard lock(mutex_);
      if (&stream != expected_) ++wrongStream_;
    }
    kept_.didOutputSampleBuffer(stream, sample, type);
  }
  void didStopWithError(Stream& stream, const Error& error) override {
    {
      std::lock_guard lock(mutex_);
      if (&stream != expected_) ++wrongStream_;
      ++errors_;
    }
    kept_.didStopWithError(stream, error);
  }
  void expect(Stream* stream) {
    std::lock_guard lock(mutex_);
    expected_ = stream;
  }
  int wrongStream() {
    std::lock_guard lock(mutex_);
    return wrongStream_;
  }
  int errors() {
    std::lock_guard lock(mutex_);
    return errors_;
  }
  KeepingOutput kept_;

 private:
  std::mutex mutex_;
  Stream* expected_ = nullptr;
  int wrongStream_ = 0;
  int errors_ = 0;
};

StreamConfiguration smallConfiguration(bool audio) {
  StreamConfiguration configuration;
  configuration.width = 32;
  configuration.height = 16;
  configuration.minimumFrameInterval = {1, 100};
  configuration.queueDepth = 3;
  configuration.capturesAudio = audio;
  configuration.sampleRate = 44100;
  configuration.channelCount = 2;
  return configuration;
}

const Display kDisplay{1, 1920, 1080};

struct Fixture {
  explicit Fixture(ContentFilter filter =
                       DisplayFilter{kDisplay, ApplicationRule::excluding, {{4242, "Parent"}}, {}},
                   bool audio = true, sim::Scenario scenario = sim::demoScenario(1))
      : simulated(std::move(scenario)), service(simulated, sound->factory()) {
    stream = service.makeStream(filter, smallConfiguration(audio), output);
    output.expect(stream.get());
  }
  std::optional<Error> addOutputs() {
    if (auto error = stream->addStreamOutput(output, StreamOutputType::screen, videoQueue)) {
      return error;
    }
    return stream->addStreamOutput(output, StreamOutputType::audio, audioQueue);
  }
  std::optional<Error> call(void (Stream::*operation)(CompletionHandler)) {
    return base::awaitCompletion<std::optional<Error>>(
        [this, operation](std::function<void(std::optional<Error>)> done) {
          ((*stream).*operation)(std::move(done));
        });
  }
  void drain() {
    for (base::SerialQueue* queue : {&videoQueue, &audioQueue}) {
      std::binary_semaphore drained{0};
      queue->async([&drained] { drained.release(); });
      drained.acquire();
    }
  }

  std::shared_ptr<FakeSound> sound = std::make_shared<FakeSound>();
  sim::SimulatedService simulated;
  SystemAudioService service;
  WatchingOutput output;
  base::SerialQueue videoQueue{"test.system.video"};
  base::SerialQueue audioQueue{"test.system.audio"};
  std::shared_ptr<Stream> stream;
};

TEST(SystemAudioStream, ConnectsWithTheConfigurationAndTheExcludedApplications) {
  struct Case {
    const char* name;
    ContentFilter filter;
    std::vector<pid_t> excluded;
  };
  const Case cases[] = {
      {"display excluding two applications",
       DisplayFilter{kDisplay, ApplicationRule::excluding, {{4242, "Parent"}, {77, "Other"}}, {}},
       {4242, 77}},
      {"display including applications",
       DisplayFilter{kDisplay, ApplicationRule::including, {{4242, "Parent"}}, {}},
       {}},
      {"window", DesktopIndependentWindowFilter{Window{}}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture fixture(c.filter);
    ASSERT_FALSE(fixture.addOutputs());
    const auto connections = fixture.sound->connections();
    ASSERT_EQ(connections.size(), 1u);
    EXPECT_EQ(connections[0].sampleRate, 44100);
    EXPECT_EQ(connections[0].channelCount, 2);
    EXPECT_EQ(connections[0].excludedProcesses, c.excluded);
  }
}

TEST(SystemAudioStream, WithoutSoundConfiguredTheAudioOutputConnectsNothing) {
  Fixture fixture(DisplayFilter{kDisplay, ApplicationRule::excluding, {}, {}}, false);
  ASSERT_FALSE(fixture.addOutputs());
  EXPECT_TRUE(fixture.sound->connections().empty());
  ASSERT_FALSE(fixture.call(&Stream::startCapture));
  EXPECT_TRUE(fixture.output.kept_.waitFor(3, 0, 10s));
  std::this_thread::sleep_for(100ms);
  ASSERT_FALSE(fixture.call(&Stream::stopCapture));
  fixture.drain();
  // Not even the picture service's own sound comes through.
  EXPECT_EQ(fixture.output.kept_.counts().blocks, 0u);
}

TEST(SystemAudioStream, TheSourcesErrorsAreTheStreamsErrors) {
  const Error error{"org.pulseaudio.Error", 6, "Connection refused"};
  {
    Fixture fixture;
    fixture.sound->connectError = error;
    const auto added = fixture.addOutputs();
    ASSERT_TRUE(added);
    EXPECT_EQ(added->localizedDescription, "Connection refused");
    EXPECT_EQ(added->code, 6);
  }
  {
    Fixture fixture;
    fixture.sound->startError = error;
    ASSERT_FALSE(fixture.addOutputs());
    const auto started = fixture.call(&Stream::startCapture);
    ASSERT_TRUE(started);
    EXPECT_EQ(started->localizedDescription, "Connection refused");
    std::this_thread::sleep_for(100ms);
    fixture.drain();
    EXPECT_EQ(fixture.output.kept_.counts().pictures, 0u) << "pictures of a stream that failed";
  }
}

// A portal's dialog that nobody has answered yet, then allowed or refused: no sound is recorded
// and nothing reaches the outputs before the pictures' service has started.
TEST(SystemAudioStream, NothingIsRecordedOrDeliveredBeforeThePicturesStartSucceeded) {
  const Error refused{"org.freedesktop.portal.Error", 1, "refused"};
  for (const std::optional<Error>& answer : {std::optional<Error>{}, std::optional{refused}}) {
    SCOPED_TRACE(answer ? "refused" : "allowed");
    auto scenario = sim::demoScenario(1);
    scenario.stream.startDelayMs = 300;
    scenario.stream.startError = answer;
    Fixture fixture(DisplayFilter{kDisplay, ApplicationRule::excluding, {}, {}}, true,
                    std::move(scenario));
    ASSERT_FALSE(fixture.addOutputs());
    std::optional<Error> started;
    std::thread starting([&] { started = fixture.call(&Stream::startCapture); });
    std::this_thread::sleep_for(150ms);
    EXPECT_EQ(fixture.sound->starts(), 0) << "sound recorded while the dialog is open";
    starting.join();
    EXPECT_EQ(started.has_value(), answer.has_value());
    EXPECT_EQ(fixture.sound->starts(), answer ? 0 : 1);
    fixture.sound->push(0.5f);
    fixture.drain();
    EXPECT_EQ(fixture.output.kept_.counts().blocks, answer ? 0u : 1u);
    if (!answer) {
      ASSERT_FALSE(fixture.call(&Stream::stopCapture));
    }
  }
}

TEST(SystemAudioStream, SoundAndPicturesReachTheOutputsAsThisStreamsUntilTheStopHasRun) {
  Fixture fixture;
  ASSERT_FALSE(fixture.addOutputs());
  ASSERT_FALSE(fixture.call(&Stream::startCapture));
  for (int i = 0; i < 5; ++i) EXPECT_TRUE(fixture.sound->push(0.25f));
  EXPECT_TRUE(fixture.output.kept_.waitFor(3, 5, 10s));
  ASSERT_FALSE(fixture.call(&Stream::stopCapture));
  // The handler ran: the source is stopped, and nothing comes after it.
  EXPECT_FALSE(fixture.sound->running());
  EXPECT_FALSE(fixture.sound->push(0.25f));
  const auto stopped = fixture.output.kept_.counts();
  std::this_thread::sleep_for(100ms);
  fixture.drain();
  const auto later = fixture.output.kept_.counts();
  EXPECT_EQ(later.pictures, stopped.pictures);
  EXPECT_EQ(later.blocks, 5u) << "exactly the pushed blocks; none from the picture service";
  EXPECT_EQ(fixture.output.wrongStream(), 0);
  const auto audio = fixture.output.kept_.audio();
  ASSERT_FALSE(audio.empty());
  AudioBufferList list;
  std::shared_ptr<const void> memory;
  ASSERT_EQ(audio[0].getAudioBufferList(list, memory), kNoErr);
  EXPECT_EQ(static_cast<const float*>(list.buffers[0].data)[0], 0.25f);
}

TEST(SystemAudioStream, ASourceThatFailsStopsTheStreamOnce) {
  Fixture fixture;
  ASSERT_FALSE(fixture.addOutputs());
  ASSERT_FALSE(fixture.call(&Stream::startCapture));
  ASSERT_TRUE(fixture.output.kept_.waitFor(1, 0, 10s));
  ASSERT_TRUE(fixture.sound->fail({"org.pulseaudio.Error", 7, "Connection terminated"}));
  for (int i = 0; i < 200 && fixture.output.errors() == 0; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_EQ(fixture.output.errors(), 1);
  EXPECT_EQ(fixture.output.kept_.stopError()->localizedDescription, "Connection terminated");
  fixture.drain();
  const auto told = fixture.output.kept_.counts();
  std::this_thread::sleep_for(100ms);
  fixture.drain();
  EXPECT_EQ(fixture.output.kept_.counts().pictures, told.pictures) << "pictures after the error";
  ASSERT_FALSE(fixture.call(&Stream::stopCapture));
  EXPECT_EQ(fixture.output.errors(), 1);
  EXPECT_EQ(fixture.output.wrongStream(), 0);
}

TEST(SystemAudioStream, BlocksQueuedWhenTheStreamGoesAreDropped) {
  Fixture fixture;
  ASSERT_FALSE(fixture.addOutputs());
  ASSERT_FALSE(fixture.call(&Stream::startCapture));
  std::binary_semaphore hold{0};
  fixture.audioQueue.async([&hold] { hold.acquire(); });
  for (int i = 0; i < 5; ++i) EXPECT_TRUE(fixture.sound->push(0.5f));
  // The queue holds the blocks' tasks, not the stream: dropping the program's reference ends it.
  fixture.stream.reset();
  EXPECT_FALSE(fixture.sound->running());
  hold.release();
  fixture.drain();
  EXPECT_EQ(fixture.output.kept_.counts().blocks, 0u);
}

}  // namespace
}  // namespace sharecap::app
