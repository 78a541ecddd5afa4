// The Windows sound source's formats, conversion and blocks, which need no Windows to run.
#include "platform/win/wasapi_format.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <numbers>

#include "tone.h"

namespace sharecap::platform::win {
namespace {

// A WAVEFORMATEX (18 bytes) or, with `subFormat`, a WAVEFORMATEXTENSIBLE (40 bytes).
std::vector<std::uint8_t> waveFormat(std::uint16_t tag, std::uint16_t channels, std::uint32_t rate,
                                     std::uint16_t blockAlign, std::uint16_t bits,
                                     std::uint32_t subFormat = 0) {
  std::vector<std::uint8_t> out;
  const auto put = [&out](std::uint32_t value, int bytes) {
    for (int i = 0; i < bytes; ++i) out.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
  };
  put(tag, 2);
  put(channels, 2);
  put(rate, 4);
  put(rate * blockAlign, 4);
  put(blockAlign, 2);
  put(bits, 2);
  put(tag == 0xFFFE ? 22 : 0, 2);
  if (tag != 0xFFFE) return out;
  put(bits, 2);
  put(0x3, 4);
  put(subFormat, 4);
  for (const int byte : {0x00, 0x00, 0x10, 0x00, 0x80, 0x00, 0x00, 0xaa, 0x00, 0x38, 0x9b, 0x71}) {
    out.push_back(static_cast<std::uint8_t>(byte));
  }
  return out;
}

TEST(WaveFormatTest, DescribesTheUncompressedFormatsAndRejectsTheRest) {
  struct Case {
    const char* name;
    std::vector<std::uint8_t> bytes;
    std::optional<SampleType> type;  // nothing: rejected
    std::uint32_t frameBytes = 0;
  };
  auto truncated = waveFormat(0xFFFE, 2, 48000, 8, 32, 3);
  truncated.resize(30);
  auto foreign = waveFormat(0xFFFE, 2, 48000, 8, 32, 3);
  foreign.back() ^= 1;
  const std::vector<Case> cases = {
      {"16-bit PCM", waveFormat(1, 2, 48000, 4, 16), SampleType::int16, 4},
      {"8-bit PCM", waveFormat(1, 2, 48000, 2, 8), SampleType::unsigned8, 2},
      {"packed 24-bit PCM", waveFormat(1, 2, 48000, 6, 24), SampleType::int24, 6},
      {"extensible float", waveFormat(0xFFFE, 2, 48000, 8, 32, 3), SampleType::float32, 8},
      {"extensible double", waveFormat(0xFFFE, 2, 48000, 16, 64, 3), SampleType::float64, 16},
      {"extensible 24 bits in 32", waveFormat(0xFFFE, 6, 48000, 24, 32, 1), SampleType::int32, 24},
      {"plain float", waveFormat(3, 1, 44100, 4, 32), SampleType::float32, 4},
      {"compressed", waveFormat(0x55, 2, 48000, 1, 0), std::nullopt},
      {"20-bit container", waveFormat(1, 2, 48000, 6, 20), std::nullopt},
      {"truncated extension", truncated, std::nullopt},
      {"foreign sub-format", foreign, std::nullopt},
      {"frames too short", waveFormat(1, 2, 48000, 2, 16), std::nullopt},
      {"no channels", waveFormat(1, 0, 48000, 4, 16), std::nullopt},
      {"no rate", waveFormat(3, 2, 0, 8, 32), std::nullopt},
      {"too short", std::vector<std::uint8_t>(15, 0), std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto format = describeWaveFormat(c.bytes);
    ASSERT_EQ(format.has_value(), c.type.has_value());
    if (!format) continue;
    EXPECT_EQ(format->type, *c.type);
    EXPECT_EQ(format->frameBytes, c.frameBytes);
  }
}

TEST(WaveFormatTest, TheFormatAskedForReadsBackAsItself) {
  for (const bool extensible : {true, false}) {
    for (const auto type : {SampleType::float32, SampleType::int16}) {
      const SoundFormat asked = packedFormat(type, 48000, 2);
      const auto bytes = waveFormatBytes(asked, extensible);
      ASSERT_EQ(bytes.size(), extensible ? 40u : 18u);
      const auto read = describeWaveFormat(bytes);
      ASSERT_TRUE(read);
      EXPECT_EQ(read->type, type);
      EXPECT_EQ(read->rate, 48000u);
      EXPECT_EQ(read->channels, 2u);
      EXPECT_EQ(read->frameBytes, type == SampleType::int16 ? 4u : 8u);
    }
  }
}

std::vector<float> convertAll(const SoundFormat& from, std::vector<std::uint8_t> bytes,
                              std::uint32_t outChannels = 2) {
  SoundConverter converter(from, from.rate, outChannels);
  std::vector<float> out;
  converter.convert(bytes.data(), bytes.size() / from.frameBytes, out);
  return out;
}

TEST(SoundConverterTest, SamplesOfEveryTypeBecomeFloats) {
  const auto mono = [](SampleType type) { return packedFormat(type, 48000, 1); };
  // Each case: one mono frame, which reaches both channels.
  const std::vector<std::pair<SoundFormat, std::vector<std::uint8_t>>> cases = {
      {mono(SampleType::int16), {0x00, 0x40}},                      // 0.5
      {mono(SampleType::int16), {0x00, 0x80}},                      // -1
      {mono(SampleType::unsigned8), {0xC0}},                        // 0.5
      {mono(SampleType::int24), {0x00, 0x00, 0xC0}},                // -0.5
      {mono(SampleType::int32), {0x00, 0x00, 0x00, 0x40}},          // 0.5
      {mono(SampleType::float32), {0x00, 0x00, 0x00, 0x3F}},        // 0.5
      {mono(SampleType::float64), {0, 0, 0, 0, 0, 0, 0xE0, 0xBF}},  // -0.5
  };
  const std::vector<float> expected = {0.5f, -1.0f, 0.5f, -0.5f, 0.5f, 0.5f, -0.5f};
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(convertAll(cases[i].first, cases[i].second), std::vector<float>(2, expected[i]));
  }
}

TEST(SoundConverterTest, ChannelsMapToTheStreamsOwn) {
  // Six channels of 16-bit samples 1..6 (in 1/32768): the first two are front left and right.
  std::vector<std::uint8_t> six;
  for (int k = 1; k <= 6; ++k) six.insert(six.end(), {static_cast<std::uint8_t>(k), 0});
  const auto sixOut = convertAll(packedFormat(SampleType::int16, 48000, 6), six);
  EXPECT_EQ(sixOut, (std::vector<float>{1 / 32768.0f, 2 / 32768.0f}));
  // Stereo into four channels: the missing ones silent.
  const auto fourOut =
      convertAll(packedFormat(SampleType::int16, 48000, 2), {0x00, 0x40, 0x00, 0xC0}, 4);
  EXPECT_EQ(fourOut, (std::vector<float>{0.5f, -0.5f, 0.0f, 0.0f}));
  // A silent packet (no data) is that many frames of silence.
  SoundConverter converter(packedFormat(SampleType::float32, 48000, 2), 48000, 2);
  std::vector<float> out;
  converter.convert(nullptr, 3, out);
  EXPECT_EQ(out, std::vector<float>(6, 0.0f));
}

// `seconds` of a stereo float tone at `rate`, as bytes.
std::vector<std::uint8_t> toneBytes(double frequency, double amplitude, std::uint32_t rate,
                                    double seconds) {
  const auto frames = static_cast<std::size_t>(rate * seconds);
  std::vector<float> samples;
  for (std::size_t i = 0; i < frames; ++i) {
    const auto value = static_cast<float>(
        amplitude * std::sin(2 * std::numbers::pi * frequency * static_cast<double>(i) / rate));
    samples.insert(samples.end(), {value, value});
  }
  std::vector<std::uint8_t> bytes(samples.size() * sizeof(float));
  std::memcpy(bytes.data(), samples.data(), bytes.size());
  return bytes;
}

// Resampling keeps a tone's pitch and level, gives the output rate's number of frames (nothing
// drifts), up and down, and the same samples however the input is cut into packets.
TEST(SoundConverterTest, ResamplingKeepsPitchLevelAndLength) {
  for (const std::uint32_t rate : {44100u, 96000u, 192000u, 16000u}) {
    SCOPED_TRACE(rate);
    const SoundFormat from = packedFormat(SampleType::float32, rate, 2);
    const auto bytes = toneBytes(1000, 0.5, rate, 2.0);
    const std::size_t frames = bytes.size() / from.frameBytes;
    SoundConverter whole(from, 48000, 2);
    std::vector<float> out;
    whole.convert(bytes.data(), frames, out);
    // Less the frames still held for the interpolation: the last two, and the one before.
    EXPECT_NEAR(static_cast<double>(out.size() / 2), 96000.0, 3.0 * 48000 / rate + 1);

    SoundConverter pieces(from, 48000, 2);
    std::vector<float> cut;
    for (std::size_t done = 0, step = 1; done < frames; done += step, step = step * 7 % 1013 + 1) {
      const std::size_t count = std::min(step, frames - done);
      pieces.convert(bytes.data() + done * from.frameBytes, count, cut);
    }
    EXPECT_EQ(cut, out);

    const auto left = testing::channel(out, 2, 0);
    const std::span<const float> steady(left.data() + 4800, 48000);
    EXPECT_NEAR(testing::toneAmplitude(steady, 1000, 48000), 0.5, 0.01);
    EXPECT_LT(testing::toneAmplitude(steady, 1100, 48000), 0.01);
  }
}

// A stream on the clock: packets of 10 ms (480 frames at 48 kHz) recorded at the times given, the
// source polled every 10 ms in between; `timeline` counts the frames sent, real and filled.
class GapFillerTest : public ::testing::Test {
 protected:
  static constexpr std::int64_t kMs = 10000;  // 100 ns units
  void packet(std::int64_t recorded, std::int64_t now) {
    timeline_ += filler_.beforePacket(recorded, 480, now) + 480;
  }
  void idleUntil(std::int64_t from, std::int64_t to) {
    for (std::int64_t now = from; now <= to; now += 10 * kMs) timeline_ += filler_.whileIdle(now);
  }
  // The frames that `ms` milliseconds hold.
  static std::size_t frames(std::int64_t ms) { return static_cast<std::size_t>(ms * 48); }

  GapFiller filler_{48000};
  std::size_t timeline_ = 0;
};

TEST_F(GapFillerTest, ContinuousSoundGetsNoSilenceWhateverTheDevicesClock) {
  // 100 s of packets, their times 1 ms late or early by turns, the device's clock 0.1% slow.
  for (int i = 0; i < 10000; ++i) {
    const std::int64_t recorded = i * 10010 * 10 + (i % 2 == 0 ? kMs : -kMs);
    packet(recorded, recorded + 15 * kMs);
  }
  EXPECT_EQ(timeline_, frames(10000 * 10));
}

TEST_F(GapFillerTest, AGapIsFilledWithItsLengthOfSilence) {
  for (int i = 0; i < 10; ++i) packet(i * 10 * kMs, i * 10 * kMs + 15 * kMs);
  // Nothing from 100 ms to 400 ms: filled while idle (from 100 ms after the sound's end), and the
  // rest when the sound comes back.
  idleUntil(110 * kMs, 400 * kMs);
  EXPECT_GT(timeline_, frames(100 + 150));
  packet(400 * kMs, 410 * kMs);
  EXPECT_NEAR(static_cast<double>(timeline_), static_cast<double>(frames(410)), 2.0);
}

TEST_F(GapFillerTest, AGapFilledTooEarlyShortensTheNextOne) {
  packet(0, 10 * kMs);
  // Idle until 400 ms fills up to 300 ms; the sound comes back recorded at 250 ms.
  idleUntil(20 * kMs, 400 * kMs);
  packet(250 * kMs, 400 * kMs);
  // Nothing is dropped: the sound is 50 ms late until the next gap.
  EXPECT_NEAR(static_cast<double>(timeline_), static_cast<double>(frames(310)), 2.0);
  packet(260 * kMs, 400 * kMs);
  packet(500 * kMs, 510 * kMs);
  EXPECT_NEAR(static_cast<double>(timeline_), static_cast<double>(frames(510)), 2.0);
}

TEST_F(GapFillerTest, WithoutTheEnginesTimesOnlyIdleTimeIsFilled) {
  timeline_ += filler_.beforePacket(std::nullopt, 480, 10 * kMs) + 480;
  timeline_ += filler_.beforePacket(std::nullopt, 480, 60 * kMs) + 480;  // late, no gap measured
  EXPECT_EQ(timeline_, frames(20));
  idleUntil(70 * kMs, 300 * kMs);
  EXPECT_NEAR(static_cast<double>(timeline_), static_cast<double>(frames(20 + 140)), 2.0);
  // A clock that jumps an hour costs at most a second of silence.
  timeline_ = 0;
  packet(3600 * 1000 * kMs, 3600 * 1000 * kMs);
  EXPECT_LE(timeline_, frames(1000) + 480);
}

TEST(SoundBlocksTest, CutsTheStreamIntoWholeBlocksAndDropsWhileAllAreLent) {
  SoundBlocks blocks(4, 2, 2);
  std::vector<std::shared_ptr<const SampleBuffer>> held;
  const SoundBlocks::Deliver keep = [&held](std::shared_ptr<const SampleBuffer> block) {
    held.push_back(std::move(block));
  };
  std::vector<float> stream(2 * 14);
  for (std::size_t i = 0; i < stream.size(); ++i) stream[i] = static_cast<float>(i);
  // 3 + 6 frames: two blocks, one frame left over.
  blocks.push(std::span(stream).subspan(0, 6), keep);
  blocks.push(std::span(stream).subspan(6, 12), keep);
  ASSERT_EQ(held.size(), 2u);
  for (std::size_t b = 0; b < held.size(); ++b) {
    EXPECT_EQ(held[b]->numSamples(), 4);
    AudioBufferList list;
    std::shared_ptr<const void> memory;
    ASSERT_EQ(held[b]->getAudioBufferList(list, memory), kNoErr);
    ASSERT_EQ(list.numberBuffers, 1u);
    EXPECT_EQ(list.buffers[0].numberChannels, 2u);
    ASSERT_EQ(list.buffers[0].dataByteSize, 8 * sizeof(float));
    const auto* samples = static_cast<const float*>(list.buffers[0].data);
    for (std::size_t i = 0; i < 8; ++i) EXPECT_EQ(samples[i], static_cast<float>(b * 8 + i));
  }
  // Both blocks are held: the next block's frames (8 to 11) are lost, and the one after comes.
  blocks.push(std::span(stream).subspan(18, 6), keep);
  EXPECT_EQ(held.size(), 2u);
  held.clear();
  blocks.push(std::span(stream).subspan(24, 4), keep);
  std::vector<float> more(2 * 2, 100.0f);
  blocks.push(more, keep);
  ASSERT_EQ(held.size(), 1u);
  AudioBufferList list;
  std::shared_ptr<const void> memory;
  ASSERT_EQ(held[0]->getAudioBufferList(list, memory), kNoErr);
  const auto* samples = static_cast<const float*>(list.buffers[0].data);
  EXPECT_EQ(samples[0], 24.0f);
  EXPECT_EQ(samples[7], 100.0f);
}

}  // namespace
}  // namespace sharecap::platform::win
