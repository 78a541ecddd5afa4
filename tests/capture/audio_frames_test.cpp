/*
 * Checks how float audio becomes signed 16-bit stereo PCM, first one sample at a time, then as
 * whole sample buffers. AudioFixture turns plain float vectors into a SampleBuffer, makePcm fills
 * a byte payload from it, and the tests compare the bytes, the length or the refusal.
 */
#include "capture/audio_frames.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>

namespace sharecap::capture {
namespace {

using platform::AudioBuffer;
using platform::SampleBuffer;
using Bytes = std::vector<std::uint8_t>;

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();

TEST(SampleConversion, ClampsScalesAndTruncates) {
  // Scaling is by 32767 and the fraction is dropped toward zero: 0.5 gives 16383.5, so 16383, and
  // -0.5 gives -16383. The lowest result is therefore -32767, not -32768, and NaN is expected to
  // land on the upper limit.
  const std::pair<float, std::int16_t> cases[] = {
      {0.0f, 0},       {1.0f, 32767},   {1.5f, 32767},   {kInf, 32767},     {kNaN, 32767},
      {-1.0f, -32767}, {-3.0f, -32767}, {-kInf, -32767}, {0.5f, 16383},     {-0.5f, -16383},
      {0.25f, 8191},   {1e-6f, 0},      {-1e-6f, 0},     {0.99999f, 32766},
  };
  for (const auto& [sample, expected] : cases) EXPECT_EQ(convertSample(sample), expected) << sample;
}

// A sample buffer whose audio buffers are the given float vectors (absent: no data).
struct AudioFixture {
  std::vector<std::optional<std::vector<float>>> samples;
  std::uint32_t channels = 1;
  SampleBuffer buffer(std::int64_t n, int status = platform::kNoErr) const {
    // The data pointers below point into this shared copy, not into the fixture, which may be a
    // temporary.
    auto storage = std::make_shared<std::vector<std::optional<std::vector<float>>>>(samples);
    std::vector<AudioBuffer> buffers;
    for (auto& s : *storage) {
      AudioBuffer b;
      b.numberChannels = channels;
      // An entry without data is still pushed, so the buffers after it keep their channel
      // position.
      if (s) {
        b.data = s->data();
        b.dataByteSize = static_cast<std::uint32_t>(s->size() * sizeof(float));
      }
      buffers.push_back(b);
    }
    SampleBuffer sample;
    sample.setAudio(n, std::move(buffers), storage, status);
    return sample;
  }
};

TEST(Pcm, Layouts) {
  const struct {
    const char* name;
    AudioFixture fixture;
    // Counts frames, not floats: the six-channel case holds 12 floats for 2 frames.
    std::int64_t n;
    // Left then right, low byte first: 0.5 is 0x3FFF, written FF 3F, and -0.5 is 0xC001, written
    // 01 C0.
    Bytes payload;
  } cases[] = {
      {"planar",
       {{{{0.5f, -0.5f}}, {{1.0f, -1.0f}}}},
       2,
       {0xFF, 0x3F, 0xFF, 0x7F, 0x01, 0xC0, 0x01, 0x80}},
      {"mono to both sides", {{{{0.25f}}}, 1}, 1, {0xFF, 0x1F, 0xFF, 0x1F}},
      {"zero channels as mono", {{{{0.25f}}}, 0}, 1, {0xFF, 0x1F, 0xFF, 0x1F}},
      {"interleaved stereo",
       {{{{0.5f, -0.5f, 1.0f, 0.0f}}}, 2},
       2,
       {0xFF, 0x3F, 0x01, 0xC0, 0xFF, 0x7F, 0x00, 0x00}},
      {"six channels give the first two",
       {{{{0.5f, -0.5f, 9, 9, 9, 9, 0.25f, 1.0f, 9, 9, 9, 9}}}, 6},
       2,
       {0xFF, 0x3F, 0x01, 0xC0, 0xFF, 0x1F, 0xFF, 0x7F}},
      {"planar right without data",
       {{{{0.5f, 1.0f}}, std::nullopt}},
       2,
       {0xFF, 0x3F, 0, 0, 0xFF, 0x7F, 0, 0}},
      {"buffers past the second are not read",
       {{{{0.5f}}, {{-0.5f}}, {{1.0f}}}},
       1,
       {0xFF, 0x3F, 0x01, 0xC0}},
      {"samples past the byte size are silence",
       {{{{0.5f, 0.5f}}}, 2},
       2,
       {0xFF, 0x3F, 0xFF, 0x3F, 0, 0, 0, 0}},
      {"mono without data", {{std::nullopt}, 1}, 2, Bytes(8, 0)},
  };
  for (const auto& c : cases) {
    Bytes payload;
    ASSERT_TRUE(makePcm(c.fixture.buffer(c.n), payload)) << c.name;
    EXPECT_EQ(payload, c.payload) << c.name;
  }
}

TEST(Pcm, BuffersThatGiveNoFrame) {
  Bytes payload;
  // Valid with a count of 1 and no error, so each refusal below comes from the one thing changed.
  const AudioFixture mono{{{{0.5f}}}, 1};
  EXPECT_FALSE(makePcm(mono.buffer(0), payload)) << "no samples";
  EXPECT_FALSE(makePcm(mono.buffer(-1), payload)) << "negative count";
  EXPECT_FALSE(makePcm(mono.buffer(1, -12737), payload)) << "list not available";
  EXPECT_FALSE(makePcm(AudioFixture{}.buffer(4), payload)) << "no buffers";
}

TEST(Pcm, PayloadIsFourBytesPerFrameWhateverTheChannels) {
  for (std::uint32_t channels : {1u, 2u, 6u}) {
    // Each channel count supplies 480 full frames, yet the payload stays at 1920 bytes, two 16-bit
    // samples a frame.
    const AudioFixture fixture{{std::vector<float>(480 * channels, 0.1f)}, channels};
    Bytes payload;
    ASSERT_TRUE(makePcm(fixture.buffer(480), payload));
    EXPECT_EQ(payload.size(), 480u * 4) << channels;
  }
}

}  // namespace
}  // namespace sharecap::capture
