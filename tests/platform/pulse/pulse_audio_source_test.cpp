#include "platform/pulse/pulse_audio_source.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <csignal>
#include <mutex>
#include <thread>

#include "app/system_audio.h"
#include "bounded_handover.h"
#include "child_process.h"
#include "platform/sim/simulated_service.h"
#include "private_sound_server.h"
#include "tone.h"

namespace sharecap::platform::pulse {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using testing::PrivateSoundServer;

constexpr double kRate = 48000;
constexpr std::size_t kFramesPerSecond = 48000;

// Keeps the sound that a source delivers, with the time each block arrived.
class Recorder {
 public:
  void deliver(const std::shared_ptr<const SampleBuffer>& block) {
    AudioBufferList list;
    std::shared_ptr<const void> memory;
    ASSERT_EQ(block->getAudioBufferList(list, memory), kNoErr);
    ASSERT_EQ(list.numberBuffers, 1u);
    ASSERT_EQ(list.buffers[0].numberChannels, 2u);
    const auto frames = static_cast<std::size_t>(block->numSamples());
    ASSERT_EQ(list.buffers[0].dataByteSize, frames * 2 * sizeof(float));
    const auto* samples = static_cast<const float*>(list.buffers[0].data);
    std::lock_guard lock(mutex_);
    EXPECT_FALSE(failure_) << "a block after the failure";
    samples_.insert(samples_.end(), samples, samples + frames * 2);
    arrivals_.push_back({Clock::now(), samples_.size() / 2});
    changed_.notify_all();
  }
  void failed(const Error& error) {
    std::lock_guard lock(mutex_);
    EXPECT_FALSE(failure_) << "told twice";
    failure_ = error;
    changed_.notify_all();
  }

  std::function<void(std::shared_ptr<const SampleBuffer>)> deliverer() {
    return [this](std::shared_ptr<const SampleBuffer> block) { deliver(block); };
  }
  std::function<void(const Error&)> failer() {
    return [this](const Error& error) { failed(error); };
  }

  bool waitForFrames(std::size_t frames, std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] { return samples_.size() / 2 >= frames; });
  }
  std::optional<Error> waitForFailure(std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, timeout, [&] { return failure_.has_value(); });
    return failure_;
  }
  std::size_t frames() {
    std::lock_guard lock(mutex_);
    return samples_.size() / 2;
  }
  std::vector<float> samples() {
    std::lock_guard lock(mutex_);
    return samples_;
  }
  // The longest time between two blocks.
  Clock::duration longestWait() {
    std::lock_guard lock(mutex_);
    Clock::duration longest{};
    for (std::size_t i = 1; i < arrivals_.size(); ++i) {
      longest = std::max(longest, arrivals_[i].time - arrivals_[i - 1].time);
    }
    return longest;
  }
  // How many times the next block took longer than `limit`, counted from the block that brought
  // the frames past `from`.
  std::size_t waitsLongerThan(Clock::duration limit, std::size_t from) {
    std::lock_guard lock(mutex_);
    std::size_t count = 0;
    for (std::size_t i = 1; i < arrivals_.size(); ++i) {
      if (arrivals_[i - 1].frames >= from && arrivals_[i].time - arrivals_[i - 1].time > limit) {
        ++count;
      }
    }
    return count;
  }
  // The frames that had arrived `after` the first block.
  std::size_t framesAt(Clock::duration after) {
    std::lock_guard lock(mutex_);
    if (arrivals_.empty()) return 0;
    std::size_t frames = 0;
    for (const auto& arrival : arrivals_) {
      if (arrival.time - arrivals_.front().time > after) break;
      frames = arrival.frames;
    }
    return frames;
  }

 private:
  struct Arrival {
    Clock::time_point time;
    std::size_t frames;
  };
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<float> samples_;
  std::vector<Arrival> arrivals_;
  std::optional<Error> failure_;
};

std::unique_ptr<AudioSource> connectOrFail(const AudioSourceSettings& settings) {
  auto connected = connectSoundServer(settings);
  if (auto* error = std::get_if<Error>(&connected)) {
    ADD_FAILURE() << "connect: " << error->localizedDescription;
    return nullptr;
  }
  return std::move(std::get<std::unique_ptr<AudioSource>>(connected));
}

// The samples of frames [from, to) of one channel.
std::vector<float> window(const std::vector<float>& interleaved, std::size_t from, std::size_t to,
                          std::size_t channel) {
  std::vector<float> out;
  for (std::size_t frame = from; frame < to && frame * 2 + 1 < interleaved.size(); ++frame) {
    out.push_back(interleaved[frame * 2 + channel]);
  }
  return out;
}

class PulseAudioSourceTest : public ::testing::TestWithParam<testing::SoundServerKind> {
 protected:
  void SetUp() override {
    ASSERT_TRUE(server_.ready()) << server_.log();
    server_.useInThisProcess();
  }
  // A tone that another application plays: a process that is no descendant of this one.
  void playElsewhere(double frequency, double amplitude, double seconds) {
    playElsewhere(std::to_string(frequency), amplitude, seconds);
  }
  // With `frequency` "paused": a paused stream of another application.
  void playElsewhere(const std::string& frequency, double amplitude, double seconds) {
    const pid_t player = testing::spawnOrphan(
        {SHARECAP_TONE_PLAYER_PATH, frequency, std::to_string(amplitude), std::to_string(seconds)},
        server_.environment());
    ASSERT_GT(player, 0);
    orphans_.push_back(player);
  }
  void TearDown() override {
    for (const pid_t orphan : orphans_) kill(orphan, SIGKILL);
  }

  PrivateSoundServer server_{GetParam()};
  std::vector<pid_t> orphans_;
};

TEST_P(PulseAudioSourceTest, AnotherApplicationsToneComesOutAtItsFrequencyAndLevel) {
  playElsewhere(1000, 0.5, 20);
  std::this_thread::sleep_for(300ms);
  AudioSourceSettings settings;
  settings.excludedProcesses = {getpid()};
  auto source = connectOrFail(settings);
  ASSERT_TRUE(source);
  Recorder recorder;
  ASSERT_FALSE(source->start(recorder.deliverer(), recorder.failer()));
  // The null sink takes up to two seconds to wake for a new recording; after that, blocks come
  // every few milliseconds, not in the bursts of a second or two that the server's default
  // fragment size gives.
  ASSERT_TRUE(recorder.waitForFrames(1, 10s));
  ASSERT_TRUE(recorder.waitForFrames(kFramesPerSecond * 2, 10s));
  EXPECT_LT(recorder.longestWait(), 300ms);
  source->stop();
  const auto samples = recorder.samples();
  for (std::size_t channel = 0; channel < 2; ++channel) {
    const auto steady = window(samples, kFramesPerSecond / 2, kFramesPerSecond * 2, channel);
    EXPECT_NEAR(testing::toneAmplitude(steady, 1000, kRate), 0.5, 0.05) << "channel " << channel;
    EXPECT_LT(testing::toneAmplitude(steady, 440, kRate), 0.01) << "channel " << channel;
  }
}

// The sound of this process (the capture's parent, say) and of its child is left out while
// another application's tone goes on without a gap, whether they play from the start or start
// and end during the capture; with nothing excluded, the same sound is all there.
TEST_P(PulseAudioSourceTest, ExcludedProcessesAndTheirChildrenAreLeftOutOfTheMix) {
  struct Case {
    const char* name;
    bool excludeSelf;
    bool playFromStart;
  };
  const Case cases[] = {
      {"excluded, playing during the capture", true, false},
      {"excluded, playing from the start", true, true},
      {"not excluded", false, false},
  };
  playElsewhere(1000, 0.4, 60);
  std::this_thread::sleep_for(300ms);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    AudioSourceSettings settings;
    if (c.excludeSelf) settings.excludedProcesses = {getpid()};
    Recorder recorder;
    std::optional<std::jthread> ownTone;
    std::optional<testing::ChildProcess> childTone;
    const auto playOwn = [&] {
      ownTone.emplace([](std::stop_token stop) { testing::playTone(440, 0.3, 2.0, stop); });
      childTone.emplace(std::vector<std::string>{SHARECAP_TONE_PLAYER_PATH, "550", "0.3", "2"},
                        server_.environment());
    };
    if (c.playFromStart) {
      playOwn();
      std::this_thread::sleep_for(300ms);
    }
    // The server's own monitor beside the capture: a player that the machine starves leaves a
    // gap there too, which the capture cannot help.
    std::vector<float> reference;
    std::optional<std::jthread> referenceRecording;
    referenceRecording.emplace(
        [&reference](std::stop_token stop) { testing::recordMonitor(reference, stop); });
    auto source = connectOrFail(settings);
    ASSERT_TRUE(source);
    ASSERT_FALSE(source->start(recorder.deliverer(), recorder.failer()));
    ASSERT_TRUE(recorder.waitForFrames(kFramesPerSecond * 6 / 10, 10s));
    const std::size_t ownStart = c.playFromStart ? 0 : recorder.frames();
    if (!c.playFromStart) playOwn();
    // Two seconds of the own tones, then a second and a half after they ended.
    ASSERT_TRUE(recorder.waitForFrames(ownStart + kFramesPerSecond * 2, 10s));
    ownTone.reset();
    childTone->wait(5000ms);
    const std::size_t ownEnd = recorder.frames();
    ASSERT_TRUE(recorder.waitForFrames(ownEnd + kFramesPerSecond * 3 / 2, 10s));
    source->stop();
    referenceRecording.reset();
    const auto samples = recorder.samples();

    // Where the server's monitor itself lacked the other application's tone (its player starved):
    // the 10 ms in which the tone is under half its level, and the gaps that they form.
    constexpr std::size_t kTenth = kFramesPerSecond / 10;
    constexpr std::size_t kFiftieth = kFramesPerSecond / 50;
    constexpr std::size_t kHundredth = kFramesPerSecond / 100;
    int serverSilent = 0;
    int serverGaps = 0;
    bool inGap = false;
    for (std::size_t from = kTenth * 3; from + kHundredth <= reference.size(); from += kHundredth) {
      const std::span<const float> part(reference.data() + from, kHundredth);
      const bool silent = testing::toneAmplitude(part, 1000, kRate) < 0.2;
      if (silent) ++serverSilent;
      if (silent && !inGap) ++serverGaps;
      inGap = silent;
    }
    // Each gap of the server's may touch one 10 ms (or 20 ms) more on either side in the capture.
    const int allowance = serverSilent + 2 * serverGaps;
    // Likewise the 20 ms in which the server's monitor had the tone off its level (a player that
    // the machine held up for less than a gap leaves its tone's phase jumping there).
    int serverOffLevel = 0;
    int serverOffRuns = 0;
    bool inOffRun = false;
    for (std::size_t from = kTenth * 3; from + kFiftieth <= reference.size(); from += kFiftieth) {
      const std::span<const float> part(reference.data() + from, kFiftieth);
      const bool off = std::abs(testing::toneAmplitude(part, 1000, kRate) - 0.4) > 0.06;
      if (off) ++serverOffLevel;
      if (off && !inOffRun) ++serverOffRuns;
      inOffRun = off;
    }
    const int levelAllowance = allowance + serverOffLevel + 2 * serverOffRuns;

    // The other application's tone as the server played it, without a gap of the capture's own:
    // every 10 ms of it loud, and at its level in every 20 ms but the few where the sound changes
    // between the plain monitor and the mix (there the tone's phase may jump by a fragment).
    const std::size_t end = samples.size() / 2;
    int offLevel = 0;
    int quiet = 0;
    std::size_t firstQuiet = 0;
    for (std::size_t from = kTenth * 3; from + kFiftieth <= end; from += kFiftieth) {
      const auto left = window(samples, from, from + kFiftieth, 0);
      if (std::abs(testing::toneAmplitude(left, 1000, kRate) - 0.4) > 0.06) ++offLevel;
      for (std::size_t block = 0; block < kFiftieth; block += kHundredth) {
        const std::span<const float> part(left.data() + block, kHundredth);
        if (testing::rms(part) <= 0.4 * 0.7071 * 0.8 && quiet++ == 0) firstQuiet = from + block;
      }
    }
    EXPECT_LE(quiet, allowance) << "first at frame " << firstQuiet << "; the server's monitor "
                                << "lacked the tone in " << serverSilent << " of "
                                << reference.size() / kHundredth << " parts";
    EXPECT_LE(offLevel, (c.excludeSelf ? 4 : 0) + levelAllowance)
        << "the server's monitor had the tone off its level in " << serverOffLevel << " parts";
    // The own tones: absent once the mix has taken over, or there all along when not excluded.
    const std::size_t from = ownStart + kTenth * 3;
    const std::size_t to = ownStart + kFramesPerSecond * 17 / 10;
    const auto own = window(samples, from, to, 0);
    const double expected = c.excludeSelf ? 0.0 : 0.3;
    EXPECT_NEAR(testing::toneAmplitude(own, 440, kRate), expected, 0.03);
    EXPECT_NEAR(testing::toneAmplitude(own, 550, kRate), expected, 0.03);
  }
}

TEST_P(PulseAudioSourceTest, SoundKeepsTheServersTime) {
  playElsewhere(1000, 0.4, 30);
  AudioSourceSettings settings;
  settings.excludedProcesses = {getpid()};
  auto source = connectOrFail(settings);
  ASSERT_TRUE(source);
  Recorder recorder;
  ASSERT_FALSE(source->start(recorder.deliverer(), recorder.failer()));
  ASSERT_TRUE(recorder.waitForFrames(1, 5s));
  // The own stream comes and goes twice, so the sound switches between the plain monitor and the
  // mix four times.
  for (int round = 0; round < 2; ++round) {
    std::this_thread::sleep_for(1s);
    std::jthread ownTone([](std::stop_token stop) { testing::playTone(440, 0.3, 1.5, stop); });
    std::this_thread::sleep_for(1500ms);
  }
  std::this_thread::sleep_for(1s);
  source->stop();
  const double seconds = static_cast<double>(recorder.framesAt(6s) - recorder.framesAt(1s)) / kRate;
  EXPECT_NEAR(seconds, 5.0, 5.0 * 0.02);
}

// A paused stream of another application sends nothing; the mix goes on at the monitor's pace
// instead of waiting for it, so blocks keep coming every few milliseconds.
TEST_P(PulseAudioSourceTest, APausedStreamDoesNotHoldTheMixUp) {
  playElsewhere(1000, 0.4, 30);
  playElsewhere(std::string("paused"), 0, 30);
  std::jthread ownTone([](std::stop_token stop) { testing::playTone(440, 0.3, 30, stop); });
  std::this_thread::sleep_for(500ms);
  AudioSourceSettings settings;
  settings.excludedProcesses = {getpid()};
  auto source = connectOrFail(settings);
  ASSERT_TRUE(source);
  Recorder recorder;
  ASSERT_FALSE(source->start(recorder.deliverer(), recorder.failer()));
  ASSERT_TRUE(recorder.waitForFrames(1, 10s));
  const std::size_t first = recorder.frames();
  ASSERT_TRUE(recorder.waitForFrames(first + kFramesPerSecond * 2, 10s));
  source->stop();
  EXPECT_LE(recorder.waitsLongerThan(60ms, first), 3u);
  const auto samples = recorder.samples();
  const auto steady =
      window(samples, first + kFramesPerSecond / 2, first + kFramesPerSecond * 2, 0);
  EXPECT_NEAR(testing::toneAmplitude(steady, 1000, kRate), 0.4, 0.05);
  EXPECT_LT(testing::toneAmplitude(steady, 440, kRate), 0.01);
}

TEST_P(PulseAudioSourceTest, ServerKilledDuringTheCaptureFailsTheSourceOnce) {
  auto source = connectOrFail({});
  ASSERT_TRUE(source);
  Recorder recorder;
  ASSERT_FALSE(source->start(recorder.deliverer(), recorder.failer()));
  ASSERT_TRUE(recorder.waitForFrames(4800, 10s));
  server_.kill();
  const auto failure = recorder.waitForFailure(10s);
  ASSERT_TRUE(failure);
  EXPECT_EQ(failure->domain, kSoundServerErrorDomain);
  EXPECT_FALSE(failure->localizedDescription.empty());
  source->stop();
  source.reset();
}

// With the blocks of a real server behind the stream: a consumer that holds every block stops
// the sound, and letting go resumes it.
TEST_P(PulseAudioSourceTest, HandOverIsBounded) {
  playElsewhere(1000, 0.4, 30);
  sim::SimulatedService simulated(sim::demoScenario(1));
  app::SystemAudioService service(simulated, &connectSoundServer);
  StreamConfiguration configuration;
  configuration.width = 64;
  configuration.height = 32;
  configuration.minimumFrameInterval = {1, 200};
  configuration.queueDepth = 3;
  configuration.capturesAudio = true;
  testing::expectBoundedHandover(service,
                                 DisplayFilter{{1, 1920, 1080}, ApplicationRule::excluding, {}, {}},
                                 configuration, 1s);
}

INSTANTIATE_TEST_SUITE_P(Servers, PulseAudioSourceTest,
                         ::testing::Values(testing::SoundServerKind::pulseaudio,
                                           testing::SoundServerKind::pipewire),
                         [](const auto& info) {
                           return info.param == testing::SoundServerKind::pulseaudio ? "PulseAudio"
                                                                                     : "PipeWire";
                         });

TEST(PulseAudioSourceWithoutServer, ConnectingFailsWithTheServersError) {
  const testing::TempDir empty;
  setenv("PULSE_SERVER", ("unix:" + empty.path() + "/native").c_str(), 1);
  auto connected = connectSoundServer({});
  ASSERT_TRUE(std::holds_alternative<Error>(connected));
  const auto& error = std::get<Error>(connected);
  EXPECT_EQ(error.domain, kSoundServerErrorDomain);
  EXPECT_EQ(error.localizedDescription, "Connection refused");
}

}  // namespace
}  // namespace sharecap::platform::pulse
