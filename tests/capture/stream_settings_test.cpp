/*
 * Pins the numbers a capture stream is set up with. Two tables feed ordinary and extreme inputs to
 * the size rule and the frame rate rule, and the last test checks whole configurations, one
 * without audio and one with it.
 */
#include "capture/stream_settings.h"

#include <gtest/gtest.h>

#include <limits>

namespace sharecap::capture {
namespace {

constexpr auto kMin64 = std::numeric_limits<std::int64_t>::min();
constexpr auto kMax64 = std::numeric_limits<std::int64_t>::max();

// The expected sizes scale by maxWidth over the source width, then cut to even integers of at
// least 2: 600 * 500 / 960 = 312.5 gives 312. In the last row a width cut to 1920 before scaling
// would leave the height at 1080.
TEST(SizeRule, Table) {
  const struct {
    double width, height;
    std::int64_t maxWidth;
    std::int64_t outWidth, outHeight;
  } cases[] = {
      {960, 540, 640, 640, 360},
      {683, 384, 640, 640, 358},  // 359.8 truncates to 359, then even
      {960, 600, 500, 500, 312},
      {960, 540, 641, 640, 360},
      {801, 601, 900, 800, 600},  // never enlarged
      {5, 3, 640, 4, 2},
      {960, 540, 0, 2, 2},
      {960, 540, -1, 2, 2},
      {960, 540, kMin64, 2, 2},
      {960, 540, kMax64, 960, 540},
      {0, 0, 640, 2, 2},                   // a source of no size does not divide by zero
      {0.5, 1000, 640, 2, 1000},           // width below 1 counts as 1
      {100, 1e30, kMin64, 2, 2},           // far below the integers: treated as 2
      {1920.7, 1080.3, 1920, 1920, 1078},  // 1079.9 high after scaling
  };
  for (const auto& c : cases) {
    const OutputSize size = outputSize(c.width, c.height, c.maxWidth);
    EXPECT_EQ(size.width, c.outWidth) << c.width << "x" << c.height << " max " << c.maxWidth;
    EXPECT_EQ(size.height, c.outHeight) << c.width << "x" << c.height << " max " << c.maxWidth;
  }
}

TEST(FrameInterval, FpsHeldBetweenOneAndThirty) {
  // kMax64 catches a narrowing done before the clamp: cut to 32 bits it is -1, which would come
  // out as 1 instead of 30.
  const std::pair<std::int64_t, std::int32_t> cases[] = {
      {kMin64, 1}, {-5, 1}, {0, 1}, {1, 1}, {15, 15}, {30, 30}, {31, 30}, {60, 30}, {kMax64, 30}};
  for (const auto& [fps, expected] : cases) EXPECT_EQ(framesPerSecond(fps), expected) << fps;
}

TEST(StreamConfiguration, VideoAndAudioSettings) {
  // The requested 60 fps is held to 30, hence the interval of 1/30 second.
  const auto video = streamConfiguration(1920, 1080, 60, 1280, false);
  EXPECT_EQ(video.width, 1280);
  EXPECT_EQ(video.height, 720);
  EXPECT_EQ(video.minimumFrameInterval.value, 1);
  EXPECT_EQ(video.minimumFrameInterval.timescale, 30);
  EXPECT_EQ(video.pixelFormat, 0x42475241u);
  EXPECT_TRUE(video.showsCursor);
  EXPECT_EQ(video.queueDepth, 3);
  EXPECT_FALSE(video.capturesAudio);

  const auto withAudio = streamConfiguration(1920, 1080, 30, 1280, true);
  EXPECT_TRUE(withAudio.capturesAudio);
  EXPECT_EQ(withAudio.sampleRate, 48000);
  EXPECT_EQ(withAudio.channelCount, 2);
}

}  // namespace
}  // namespace sharecap::capture
