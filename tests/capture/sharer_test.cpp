// The Sharer's sample routing and frame making, fed sample buffers directly.
#include "capture/sharer.h"

#include <gtest/gtest.h>
#include <turbojpeg.h>

#include "captured_stdout.h"
#include "frame_parser.h"
#include "null_capture.h"
#include "platform/sim/simulated_service.h"

namespace sharecap::capture {
namespace {

using platform::PictureInfo;
using platform::PictureStatus;
using platform::PixelBuffer;
using platform::SampleBuffer;
using platform::StreamOutputType;

class SharerRouting : public ::testing::Test {
 protected:
  // A 64 x 48 picture with a gradient, borrowed from `pixels_`.
  PixelBuffer picture(std::size_t bytesPerRow = 64 * 4) {
    pixels_ = std::make_shared<std::vector<std::uint8_t>>(bytesPerRow * 48);
    for (std::size_t i = 0; i < pixels_->size(); ++i) (*pixels_)[i] = static_cast<std::uint8_t>(i);
    return PixelBuffer(64, 48, bytesPerRow, pixels_->data(), pixels_);
  }
  SampleBuffer screen(PictureStatus status, bool withPicture = true) {
    SampleBuffer sample;
    PictureInfo info;
    info.status = status;
    sample.setPictureInfo(std::move(info));
    if (withPicture) sample.setImageBuffer(picture());
    return sample;
  }
  // The samples are routed by a Sharer that has started; the routing never calls the service.
  void SetUp() override {
    ASSERT_FALSE(sharer_.start("display", 1, 30, 64, true));
    callsAfterStart_ = service_.calls;
  }
  void TearDown() override { EXPECT_EQ(service_.calls, callsAfterStart_); }
  // Routes each sample and returns the frames written.
  tools::ParsedStream route(const std::vector<std::pair<SampleBuffer, StreamOutputType>>& samples) {
    testing::CapturedStdout captured;
    for (const auto& [sample, type] : samples) sharer_.didOutputSampleBuffer(stream_, sample, type);
    return tools::parseFrames(captured.take());
  }

  testing::NullCaptureService service_;
  testing::NullStream stream_;
  Sharer sharer_{service_};
  std::shared_ptr<std::vector<std::uint8_t>> pixels_;
  int callsAfterStart_ = 0;
};

constexpr PictureStatus kComplete = PictureStatus::complete;

TEST_F(SharerRouting, OnlyACompletePicturePasses) {
  const struct {
    const char* name;
    PictureStatus status;
    bool picture;
  } dropped[] = {
      {"a sample that says nothing", PictureStatus::none, true},
      {"idle", PictureStatus::idle, true},
      {"complete without a picture", kComplete, false},
  };
  for (const auto& c : dropped) {
    const auto frames = route({{screen(c.status, c.picture), StreamOutputType::screen}});
    EXPECT_TRUE(frames.frames.empty()) << c.name;
    EXPECT_EQ(frames.trailingBytes, 0u) << c.name;
  }
}

TEST_F(SharerRouting, ACompletePictureBecomesOneJpegOfItsSize) {
  const auto frames = route({{screen(kComplete), StreamOutputType::screen}});
  ASSERT_EQ(frames.frames.size(), 1u);
  const auto& jpeg = frames.frames[0].payload;
  EXPECT_EQ(frames.frames[0].kind, 'V');
  ASSERT_GE(jpeg.size(), 4u);
  EXPECT_EQ(jpeg[0], 0xFF);
  EXPECT_EQ(jpeg[1], 0xD8);
  EXPECT_EQ(jpeg[jpeg.size() - 2], 0xFF);
  EXPECT_EQ(jpeg[jpeg.size() - 1], 0xD9);

  tjhandle decoder = tjInitDecompress();
  int width = 0, height = 0, subsampling = -1, colorspace = -1;
  ASSERT_EQ(tjDecompressHeader3(decoder, jpeg.data(), jpeg.size(), &width, &height, &subsampling,
                                &colorspace),
            0);
  tjDestroy(decoder);
  EXPECT_EQ(width, 64);
  EXPECT_EQ(height, 48);
  EXPECT_EQ(subsampling, TJSAMP_420);
}

TEST_F(SharerRouting, AnEncoderFailureDropsOnlyThatPicture) {
  SampleBuffer unreadable;
  unreadable.setPictureInfo(screen(kComplete, false).pictureInfo());
  unreadable.setImageBuffer(PixelBuffer(64, 48, 16, nullptr, nullptr));  // no pixels, short rows
  const auto frames = route({{std::move(unreadable), StreamOutputType::screen},
                             {screen(kComplete), StreamOutputType::screen}});
  ASSERT_EQ(frames.frames.size(), 1u);
  EXPECT_EQ(frames.frames[0].kind, 'V');
}

TEST_F(SharerRouting, AudioBlockBecomesOneFrame) {
  auto left = std::make_shared<std::vector<float>>(std::vector<float>{0.5f, -0.5f});
  auto right = std::make_shared<std::vector<float>>(std::vector<float>{1.0f, -1.0f});
  SampleBuffer audio;
  audio.setAudio(2, {{1, 8, left->data()}, {1, 8, right->data()}},
                 std::make_shared<std::pair<decltype(left), decltype(right)>>(left, right));
  testing::CapturedStdout captured;
  sharer_.didOutputSampleBuffer(stream_, audio, StreamOutputType::audio);
  const std::string out = captured.take();
  EXPECT_EQ(out, std::string("\x41\0\0\0\x08\xFF\x3F\xFF\x7F\x01\xC0\x01\x80", 13));
}

TEST_F(SharerRouting, SamplesWhoseDataIsNotReadyAreDropped) {
  SampleBuffer video = screen(kComplete);
  video.setDataIsReady(false);
  auto samples = std::make_shared<std::vector<float>>(std::vector<float>{0.5f});
  SampleBuffer audio;
  audio.setAudio(1, {{1, 4, samples->data()}}, samples);
  audio.setDataIsReady(false);
  const auto frames = route(
      {{std::move(video), StreamOutputType::screen}, {std::move(audio), StreamOutputType::audio}});
  EXPECT_TRUE(frames.frames.empty());
}

// The changed areas of a sample reach the encoder when they count from the picture it encoded
// last: then an area list that leaves the picture out keeps the previous picture's bytes. Areas
// counted from a picture it never saw (a complete sample without a picture, one dropped on the
// way) or from none are set aside, and the picture is encoded as it is. Each stream below starts
// with a picture without areas, so none continues the one before.
TEST_F(SharerRouting, TheChangedAreasOfAPictureReachTheEncoder) {
  const auto painted = [](std::uint8_t shade) {
    auto pixels = std::make_shared<std::vector<std::uint8_t>>(64 * 4 * 48, shade);
    return PixelBuffer(64, 48, 64 * 4, pixels->data(), pixels);
  };
  const std::vector<platform::PixelRect> nothing;
  // Picture `sequence`, said to be unchanged since picture `since` (areas only when `since` > 0).
  const auto sample = [&](std::optional<PixelBuffer> picture, std::uint64_t sequence,
                          std::uint64_t since) {
    SampleBuffer s;
    PictureInfo info;
    info.status = kComplete;
    info.sequence = sequence;
    info.changedSince = since;
    if (since > 0) info.changedAreas = nothing;
    s.setPictureInfo(std::move(info));
    s.setImageBuffer(std::move(picture));
    return s;
  };
  // The picture encoded whole, first, before any other picture could be compared with it.
  const auto whole = route({{sample(painted(220), 1, 0), StreamOutputType::screen}});
  ASSERT_EQ(whole.frames.size(), 1u);
  const auto trusted = route({{sample(painted(20), 1, 0), StreamOutputType::screen},
                              {sample(painted(220), 2, 1), StreamOutputType::screen}});
  ASSERT_EQ(trusted.frames.size(), 2u);
  EXPECT_EQ(trusted.frames[1].payload, trusted.frames[0].payload);

  const struct {
    const char* name;
    std::vector<SampleBuffer> samples;
  } broken[] = {
      {"a complete sample without a picture",
       {sample(painted(20), 1, 0), sample(std::nullopt, 2, 1), sample(painted(220), 3, 2)}},
      {"a dropped picture", {sample(painted(20), 1, 0), sample(painted(220), 3, 2)}},
      {"areas from a picture long gone", {sample(painted(20), 5, 0), sample(painted(220), 6, 4)}},
  };
  for (const auto& c : broken) {
    SCOPED_TRACE(c.name);
    std::vector<std::pair<SampleBuffer, StreamOutputType>> samples;
    for (const auto& one : c.samples) samples.emplace_back(one, StreamOutputType::screen);
    const auto frames = route(samples);
    ASSERT_EQ(frames.frames.size(), 2u);
    EXPECT_EQ(frames.frames[1].payload, whole.frames[0].payload);
  }
}

TEST(FailureMessage, PermissionOrTheServicesDescription) {
  using platform::ErrorKind;
  EXPECT_EQ(failureMessage({"sharecap.portal", 7, "no", ErrorKind::permissionRefused}),
            "PERMISSION_DENIED");
  EXPECT_EQ(failureMessage({"sharecap.portal", 7, "gone", ErrorKind::failure}), "gone");
}

// Whatever a backend hands over before the service has said that the start succeeded (a portal's
// dialog still open, a start that is refused) never leaves the process.
TEST(SharerStart, SamplesBeforeTheStartSucceededAreDropped) {
  testing::NullCaptureService service;
  testing::NullStream stream;
  Sharer sharer(service);
  auto pixels = std::make_shared<std::vector<std::uint8_t>>(64 * 48 * 4, 0x80);
  SampleBuffer video;
  video.setPictureInfo({kComplete, std::nullopt});
  video.setImageBuffer(PixelBuffer(64, 48, 64 * 4, pixels->data(), pixels));
  auto samples = std::make_shared<std::vector<float>>(std::vector<float>{0.5f, 0.5f});
  SampleBuffer audio;
  audio.setAudio(1, {{2, 8, samples->data()}}, samples);
  testing::CapturedStdout captured;
  sharer.didOutputSampleBuffer(stream, video, StreamOutputType::screen);
  sharer.didOutputSampleBuffer(stream, audio, StreamOutputType::audio);
  EXPECT_EQ(captured.take(), "");
}

// A Sharer that goes away while its stream runs stops the stream first and lets its queues finish
// before anything they use is gone; run under the sanitizers, this catches any order that is not.
TEST(SharerLifetime, StartStopAndDestroyInALoop) {
  using namespace std::chrono_literals;
  platform::sim::SimulatedService service(platform::sim::demoScenario(1));
  for (int round = 0; round < 12; ++round) {
    testing::CapturedStdout captured;
    auto sharer = std::make_unique<Sharer>(service);
    ASSERT_FALSE(sharer->start("display", 69733378, 30, 320, true));
    std::this_thread::sleep_for(std::chrono::milliseconds(5 * (round % 4)));
    if (round % 2 == 0) sharer->stop();  // else the destructor stops it
    sharer.reset();
    const auto stream = tools::parseFrames(captured.take());
    EXPECT_FALSE(stream.corrupt) << "round " << round;
  }
}

}  // namespace
}  // namespace sharecap::capture
