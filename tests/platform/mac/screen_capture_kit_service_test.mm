// The capture service on ScreenCaptureKit, on the test SDK served by the simulated service: the
// filters it builds, where its samples arrive, what it holds and when it lets go, and the
// autorelease pools of the program's own threads.
#include "platform/mac/screen_capture_kit_service.h"

#include <gtest/gtest.h>
#include <turbojpeg.h>

#include <condition_variable>
#include <fstream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>

#include "base/dispatch.h"
#include "capture/band_jpeg_encoder.h"
#include "child_process.h"
#include "fake_sdk/world.h"
#include "platform/mac/conversions.h"
#include "platform/sim/scenario.h"
#include "platform/sim/simulated_service.h"

namespace sharecap::platform::mac {
namespace {

using namespace std::chrono_literals;

constexpr pid_t kParent = 4000;

// The simulated service behind the test SDK, with the record of what it was asked.
class Served {
 public:
  explicit Served(const std::string& json = "{}") {
    sim::Scenario scenario = sim::parseScenario(json, kParent);
    scenario.recordPath = dir_.path() + "/record.jsonl";
    service_ = std::make_unique<sim::SimulatedService>(std::move(scenario));
    fake_sdk::setService(*service_);
  }
  std::vector<nlohmann::json> record() const {
    std::vector<nlohmann::json> events;
    std::istringstream lines(dir_.read("record.jsonl"));
    for (std::string line; std::getline(lines, line);)
      events.push_back(nlohmann::json::parse(line));
    return events;
  }

 private:
  testing::TempDir dir_;
  std::unique_ptr<sim::SimulatedService> service_;
};

ShareableContent query() {
  using Answer = std::optional<ShareableContent>;
  return *base::awaitCompletion<Answer>([](std::function<void(Answer)> done) {
    screenCaptureKitService().getShareableContent(
        true, true, [done](std::optional<ShareableContent> content, std::optional<Error>) {
          done(std::move(content));
        });
  });
}

std::optional<Error> await(const std::function<void(CompletionHandler)>& start) {
  return base::awaitCompletion<std::optional<Error>>(
      [&start](std::function<void(std::optional<Error>)> done) { start(std::move(done)); });
}

// Records the threads that samples arrive on, and keeps what it is told to keep.
class Recorder final : public StreamOutput, public StreamDelegate {
 public:
  void didOutputSampleBuffer(Stream&, const SampleBuffer& sample, StreamOutputType type) override {
    std::lock_guard lock(mutex_);
    threads_[type == StreamOutputType::screen ? 0 : 1].push_back(std::this_thread::get_id());
    if (type != StreamOutputType::screen &&
        (type != StreamOutputType::audio || sample.numSamples() <= 0))
      ++foreign_;
    if (keep_) kept_.push_back(sample);
    arrived_.notify_all();
  }
  void didStopWithError(Stream&, const Error&) override {}

  bool waitFor(std::size_t pictures, std::size_t blocks) {
    std::unique_lock lock(mutex_);
    return arrived_.wait_for(
        lock, 5s, [&] { return threads_[0].size() >= pictures && threads_[1].size() >= blocks; });
  }
  std::vector<std::thread::id> threads(StreamOutputType type) {
    std::lock_guard lock(mutex_);
    return threads_[type == StreamOutputType::screen ? 0 : 1];
  }
  // Samples neither of pictures nor of sound: of another type, or sound samples without sound.
  int foreign() {
    std::lock_guard lock(mutex_);
    return foreign_;
  }
  void keep(bool keep) {
    std::lock_guard lock(mutex_);
    keep_ = keep;
    if (!keep) kept_.clear();
  }

 private:
  std::mutex mutex_;
  std::condition_variable arrived_;
  std::vector<std::thread::id> threads_[2];
  bool keep_ = false;
  std::vector<SampleBuffer> kept_;
  int foreign_ = 0;
};

std::thread::id threadOf(base::SerialQueue& queue) {
  return base::awaitCompletion<std::thread::id>(
      [&queue](std::function<void(std::thread::id)> done) {
        queue.async([done] { done(std::this_thread::get_id()); });
      });
}

StreamConfiguration smallConfiguration(bool audio) {
  StreamConfiguration configuration;
  configuration.width = 64;
  configuration.height = 36;
  configuration.minimumFrameInterval = {1, 100};
  configuration.queueDepth = 3;
  configuration.capturesAudio = audio;
  return configuration;
}

TEST(MacService, DisplayFiltersNameTheSnapshotsApplications) {
  Served served(R"({"displays": [{"id": 5}, {"id": 6}],
    "applications": [{"pid": 10, "name": "A"}, {"pid": "parent", "name": "Client"},
                     {"pid": 11, "name": "B"}]})");
  const ShareableContent content = query();
  ASSERT_EQ(content.applications.size(), 3u);
  const RunningApplication parent = content.applications[1];
  std::vector<RunningApplication> others{content.applications[0], content.applications[2]};
  Recorder recorder;
  screenCaptureKitService().makeStream(
      DisplayFilter{content.displays[1], ApplicationRule::including, others, {}},
      smallConfiguration(false), recorder);
  screenCaptureKitService().makeStream(
      DisplayFilter{content.displays[0], ApplicationRule::excluding, {parent}, {}},
      smallConfiguration(false), recorder);
  const auto record = served.record();
  ASSERT_EQ(record.size(), 2u);
  EXPECT_EQ(record[0]["filter"], nlohmann::json::parse(R"({"display": 6, "rule": "including",
      "applications": [10, 11], "exceptingWindows": 0})"));
  EXPECT_EQ(record[1]["filter"], nlohmann::json::parse(R"({"display": 5, "rule": "excluding",
      "applications": [4000], "exceptingWindows": 0})"));
}

TEST(MacService, ContentMissingFromTheSnapshotIsRefusedAtStart) {
  Served served;
  query();
  Recorder recorder;
  base::SerialQueue queue("net.sharecap.test.video");
  const Window gone{999, "Gone", {}, 0, std::nullopt};
  auto stream = screenCaptureKitService().makeStream(DesktopIndependentWindowFilter{gone},
                                                     smallConfiguration(false), recorder);
  const auto refused = stream->addStreamOutput(recorder, StreamOutputType::screen, queue);
  ASSERT_TRUE(refused.has_value());
  EXPECT_FALSE(isPermissionError(*refused));
  const auto startError =
      await([&](CompletionHandler done) { stream->startCapture(std::move(done)); });
  ASSERT_TRUE(startError.has_value());
  EXPECT_EQ(startError->localizedDescription, refused->localizedDescription);
  EXPECT_TRUE(served.record().empty());
}

TEST(MacService, SamplesArriveOnTheQueuesGivenForThem) {
  Served served;
  const ShareableContent content = query();
  Recorder recorder;
  base::SerialQueue video("net.sharecap.test.video");
  base::SerialQueue audio("net.sharecap.test.audio");
  auto stream = screenCaptureKitService().makeStream(
      DisplayFilter{content.displays[0], ApplicationRule::excluding, {}, {}},
      smallConfiguration(true), recorder);
  ASSERT_FALSE(stream->addStreamOutput(recorder, StreamOutputType::screen, video));
  ASSERT_FALSE(stream->addStreamOutput(recorder, StreamOutputType::audio, audio));
  ASSERT_FALSE(await([&](CompletionHandler done) { stream->startCapture(std::move(done)); }));
  ASSERT_TRUE(recorder.waitFor(3, 3));
  EXPECT_FALSE(await([&](CompletionHandler done) { stream->stopCapture(std::move(done)); }));
  const auto videoThread = threadOf(video);
  const auto audioThread = threadOf(audio);
  for (const auto& id : recorder.threads(StreamOutputType::screen)) EXPECT_EQ(id, videoThread);
  for (const auto& id : recorder.threads(StreamOutputType::audio)) EXPECT_EQ(id, audioThread);
}

// Samples of a type that the stream added no output for (sound to a stream of pictures alone, a
// microphone's, which newer systems have) reach nothing of the program.
TEST(MacService, OnlyTheAddedOutputsReceiveSamples) {
  Served served;
  const ShareableContent content = query();
  for (const bool audio : {false, true}) {
    Recorder recorder;
    base::SerialQueue video("net.sharecap.test.video");
    base::SerialQueue sound("net.sharecap.test.audio");
    auto stream = screenCaptureKitService().makeStream(
        DisplayFilter{content.displays[0], ApplicationRule::excluding, {}, {}},
        smallConfiguration(audio), recorder);
    ASSERT_FALSE(stream->addStreamOutput(recorder, StreamOutputType::screen, video));
    if (audio) ASSERT_FALSE(stream->addStreamOutput(recorder, StreamOutputType::audio, sound));
    const long straysBefore = fake_sdk::strayOutputs();
    fake_sdk::setStrayOutputTypes(true);
    ASSERT_FALSE(await([&](CompletionHandler done) { stream->startCapture(std::move(done)); }));
    EXPECT_TRUE(recorder.waitFor(5, audio ? 5 : 0));
    EXPECT_FALSE(await([&](CompletionHandler done) { stream->stopCapture(std::move(done)); }));
    fake_sdk::setStrayOutputTypes(false);
    threadOf(video);
    EXPECT_GE(fake_sdk::strayOutputs() - straysBefore, audio ? 5 : 10);
    if (!audio) EXPECT_TRUE(recorder.threads(StreamOutputType::audio).empty());
    EXPECT_EQ(recorder.foreign(), 0) << audio;
  }
}

// Every object of the SDK goes once the stream and the samples are gone, also after the program
// held as many samples as the service lends.
TEST(MacService, EverythingIsReleasedOnceStreamAndSamplesAreGone) {
  Served served;
  const ShareableContent content = query();
  const long objectsBefore = fake_sdk::liveObjects();
  {
    Recorder recorder;
    recorder.keep(true);
    base::SerialQueue video("net.sharecap.test.video");
    base::SerialQueue audio("net.sharecap.test.audio");
    auto stream = screenCaptureKitService().makeStream(
        DesktopIndependentWindowFilter{content.windows[0]}, smallConfiguration(true), recorder);
    ASSERT_FALSE(stream->addStreamOutput(recorder, StreamOutputType::screen, video));
    ASSERT_FALSE(stream->addStreamOutput(recorder, StreamOutputType::audio, audio));
    ASSERT_FALSE(await([&](CompletionHandler done) { stream->startCapture(std::move(done)); }));
    ASSERT_TRUE(recorder.waitFor(3, kAudioBlocksInFlight));
    EXPECT_GT(fake_sdk::lockedPixelBuffers(), 0);
    EXPECT_FALSE(await([&](CompletionHandler done) { stream->stopCapture(std::move(done)); }));
    recorder.keep(false);
    stream.reset();
    threadOf(video);
    threadOf(audio);
  }
  // The test SDK takes a stream's last parts down on its queues' threads.
  for (int i = 0; i < 200 && fake_sdk::liveObjects() != objectsBefore; ++i) {
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_EQ(fake_sdk::liveObjects(), objectsBefore);
  EXPECT_EQ(fake_sdk::lockedPixelBuffers(), 0);
}

// Encodes each complete picture as the program does, trusting its changed areas under the
// change-tracking contract, and checks that it decodes like a plain encode of the same pixels.
class CheckingEncoder final : public StreamOutput, public StreamDelegate {
 public:
  void didOutputSampleBuffer(Stream&, const SampleBuffer& sample, StreamOutputType type) override {
    const PixelBuffer* picture = sample.imageBuffer();
    const PictureInfo& info = sample.pictureInfo();
    if (type != StreamOutputType::screen || info.status != PictureStatus::complete || !picture)
      return;
    const bool chained = info.changedSince != 0 && info.changedSince == lastSequence_;
    const auto jpeg = encoder_.encode(*picture, capture::ColorSpace::sRGB, 0.7, info);
    const std::vector<std::uint8_t> banded(jpeg.begin(), jpeg.end());
    const bool right = !banded.empty() && decode(banded) == decode(plainEncode(*picture));
    lastSequence_ = info.sequence;
    std::lock_guard lock(mutex_);
    ++pictures_;
    if (!right) ++wrong_;
    if (chained) ++trusted_;
    arrived_.notify_all();
  }
  void didStopWithError(Stream&, const Error&) override {}

  bool waitFor(int pictures) {
    std::unique_lock lock(mutex_);
    return arrived_.wait_for(lock, 5s, [&] { return pictures_ >= pictures; });
  }
  int pictures() {
    std::lock_guard lock(mutex_);
    return pictures_;
  }
  int wrong() {
    std::lock_guard lock(mutex_);
    return wrong_;
  }
  int trusted() {
    std::lock_guard lock(mutex_);
    return trusted_;
  }

 private:
  static std::vector<std::uint8_t> plainEncode(const PixelBuffer& picture) {
    tjhandle handle = tjInitCompress();
    unsigned char* out = nullptr;
    unsigned long size = 0;
    std::vector<std::uint8_t> jpeg;
    if (tjCompress2(handle, picture.baseAddress(), picture.width(),
                    static_cast<int>(picture.bytesPerRow()), picture.height(), TJPF_BGRA, &out,
                    &size, TJSAMP_420, 70, 0) == 0) {
      jpeg.assign(out, out + size);
    }
    tjFree(out);
    tjDestroy(handle);
    return jpeg;
  }
  static std::vector<std::uint8_t> decode(const std::vector<std::uint8_t>& jpeg) {
    tjhandle handle = tjInitDecompress();
    int width = 0, height = 0, subsampling = 0, colorspace = 0;
    std::vector<std::uint8_t> rgb;
    if (tjDecompressHeader3(handle, jpeg.data(), jpeg.size(), &width, &height, &subsampling,
                            &colorspace) == 0) {
      rgb.resize(static_cast<std::size_t>(width) * static_cast<std::size_t>(height) * 3);
      if (tjDecompress2(handle, jpeg.data(), jpeg.size(), rgb.data(), width, 0, height, TJPF_RGB,
                        0) != 0)
        rgb.clear();
    }
    tjDestroy(handle);
    return rgb;
  }

  capture::BandJpegEncoder encoder_{1};
  std::uint64_t lastSequence_ = 0;  // the video queue's alone
  std::mutex mutex_;
  std::condition_variable arrived_;
  int pictures_ = 0;
  int wrong_ = 0;
  int trusted_ = 0;
};

// Whatever the frames say about their dirty rectangles (right, at one or two pixels per point,
// nothing, or lies), every picture decodes to its own pixels; only right ones are trusted. An
// idle frame now and then breaks the chain.
TEST(MacService, DirtyRectsNeverLeaveAStalePicture) {
  const struct {
    const char* name;
    fake_sdk::DirtyRects mode;
    double pixelsPerPoint;
    bool trusted;
  } cases[] = {{"right, Retina", fake_sdk::DirtyRects::right, 2, true},
               {"right, one pixel per point", fake_sdk::DirtyRects::right, 1, true},
               {"missing", fake_sdk::DirtyRects::missing, 2, false},
               {"lying", fake_sdk::DirtyRects::lying, 2, false}};
  for (const char* picture : {"square", "typing"}) {
    for (const auto& c : cases) {
      Served served(std::string(R"({"stream": {"statuses": [0, 0, 0, 0, 0, 0, 1], "picture": ")") +
                    picture + "\"}}");
      fake_sdk::setDirtyRects(c.mode);
      fake_sdk::setScaleFactor(c.pixelsPerPoint);
      const ShareableContent content = query();
      CheckingEncoder checker;
      base::SerialQueue video("net.sharecap.test.video");
      StreamConfiguration configuration = smallConfiguration(false);
      configuration.width = 160;
      configuration.height = 96;
      auto stream = screenCaptureKitService().makeStream(
          DisplayFilter{content.displays[0], ApplicationRule::excluding, {}, {}}, configuration,
          checker);
      ASSERT_FALSE(stream->addStreamOutput(checker, StreamOutputType::screen, video));
      ASSERT_FALSE(await([&](CompletionHandler done) { stream->startCapture(std::move(done)); }));
      EXPECT_TRUE(checker.waitFor(24)) << c.name;
      EXPECT_FALSE(await([&](CompletionHandler done) { stream->stopCapture(std::move(done)); }));
      threadOf(video);
      fake_sdk::setDirtyRects(fake_sdk::DirtyRects::right);
      fake_sdk::setScaleFactor(2);
      EXPECT_EQ(checker.wrong(), 0) << picture << ", " << c.name;
      if (c.trusted) {
        EXPECT_GE(checker.trusted(), checker.pictures() / 2) << picture << ", " << c.name;
      } else {
        EXPECT_EQ(checker.trusted(), 0) << picture << ", " << c.name;
      }
    }
  }
}

TEST(MacService, CallsFromThreadsWithoutAPoolBringTheirOwn) {
  Served served;
  const long before = fake_sdk::callsWithoutPool();
  std::thread([] {
    const ShareableContent content = query();
    Recorder recorder;
    base::SerialQueue video("net.sharecap.test.video");
    auto stream = screenCaptureKitService().makeStream(
        DisplayFilter{content.displays[0], ApplicationRule::excluding, {}, {}},
        smallConfiguration(false), recorder);
    EXPECT_FALSE(stream->addStreamOutput(recorder, StreamOutputType::screen, video));
    EXPECT_FALSE(await([&](CompletionHandler done) { stream->startCapture(std::move(done)); }));
    EXPECT_FALSE(await([&](CompletionHandler done) { stream->stopCapture(std::move(done)); }));
  }).join();
  EXPECT_EQ(fake_sdk::callsWithoutPool(), before);
}

}  // namespace
}  // namespace sharecap::platform::mac
