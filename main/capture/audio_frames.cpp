/*
 * Turns float audio into 16-bit stereo bytes. makePcm rejects unusable buffers, sizes the payload
 * once, then passes two samples per frame through sampleAt, convertSample and putLittleEndian. No
 * state is kept between calls.
 */
#include "capture/audio_frames.h"

#include <cmath>
#include <cstring>
#include <limits>
#include <memory>

namespace sharecap::capture {

std::int16_t convertSample(float sample) {
  // NaN is tested by name because it fails every comparison and converting it to an integer is
  // undefined. 0.5 gives 16383.5, stored as 16383.
  const float v = (std::isnan(sample) || sample >= 1.0f) ? 1.0f : std::max(sample, -1.0f);
  return static_cast<std::int16_t>(v * 32767.0f);
}

namespace {

// Element `index` of a buffer, or silence when it lies outside the buffer.
float sampleAt(const platform::AudioBuffer& buffer, std::uint64_t index) {
  // The division rounds down, so a trailing partial float is not read: 10 bytes hold samples 0 and
  // 1.
  if (buffer.data == nullptr || index >= buffer.dataByteSize / sizeof(float)) return 0.0f;
  float value;
  std::memcpy(&value, static_cast<const std::uint8_t*>(buffer.data) + index * sizeof(float),
              sizeof value);
  return value;
}

void putLittleEndian(std::uint8_t* out, std::int16_t value) {
  const auto bits = static_cast<std::uint16_t>(value);
  out[0] = static_cast<std::uint8_t>(bits);
  out[1] = static_cast<std::uint8_t>(bits >> 8);
}

}  // namespace

bool makePcm(const platform::SampleBuffer& buffer, std::vector<std::uint8_t>& payload) {
  const std::int64_t n = buffer.numSamples();
  if (n <= 0) return false;
  platform::AudioBufferList list;
  std::shared_ptr<const void> blockBuffer;
  if (buffer.getAudioBufferList(list, blockBuffer) != platform::kNoErr) return false;
  if (list.numberBuffers < 1) return false;

  const auto frames = static_cast<std::uint64_t>(n);
  // Keeps the payload's byte count within 32 bits, so at most 1073741823 frames pass.
  if (frames > std::numeric_limits<std::uint32_t>::max() / 4) return false;  // cannot be framed
  payload.resize(frames * 4);
  const platform::AudioBuffer& first = list.buffers[0];
  const bool planar = list.numberBuffers >= 2;
  const platform::AudioBuffer& second = planar ? list.buffers[1] : first;
  const std::uint64_t c = planar ? 1 : std::max<std::uint32_t>(first.numberChannels, 1);
  // With 6 interleaved channels, c is 6 and r is 1: frame 2 reads samples 12 and 13 and skips the
  // other four.
  const std::uint64_t r = (planar || c == 1) ? 0 : 1;
  std::uint8_t* out = payload.data();
  for (std::uint64_t i = 0; i < frames; ++i, out += 4) {
    putLittleEndian(out, convertSample(sampleAt(first, i * c)));
    putLittleEndian(out + 2, convertSample(sampleAt(second, planar ? i : i * c + r)));
  }
  return true;
}

}  // namespace sharecap::capture
