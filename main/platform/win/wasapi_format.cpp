/*
 * Reads and writes the bytes of Windows wave formats, turns sound into interleaved floats at the
 * wanted rate, measures the silence missing between packets and cuts floats into equal blocks. The
 * format that describeWaveFormat reads tells SoundConverter how far apart frames lie and how to
 * read a sample. SoundConverter, GapFiller and SoundBlocks do not call each other, but each
 * carries state from one call to the next. None of them locks, so an object must get a stream's
 * pieces in order, from one thread at a time.
 */
#include "platform/win/wasapi_format.h"

#include <algorithm>
#include <array>
#include <cstring>

namespace sharecap::platform::win {

namespace {

constexpr std::uint16_t kFormatPcm = 0x0001;
constexpr std::uint16_t kFormatIeeeFloat = 0x0003;
constexpr std::uint16_t kFormatExtensible = 0xFFFE;
constexpr std::size_t kWaveFormatSize = 18;  // WAVEFORMATEX, up to and with cbSize
constexpr std::size_t kExtensionSize = 22;   // what WAVEFORMATEXTENSIBLE adds
// The sub-formats of WAVEFORMATEXTENSIBLE are this GUID with the format tag as its first field.
constexpr std::array<std::uint8_t, 12> kSubFormatTail = {0x00, 0x00, 0x10, 0x00, 0x80, 0x00,
                                                         0x00, 0xaa, 0x00, 0x38, 0x9b, 0x71};
constexpr std::uint32_t kSpeakerFrontLeft = 0x1;
constexpr std::uint32_t kSpeakerFrontRight = 0x2;
constexpr std::uint32_t kSpeakerFrontCenter = 0x4;

// Works byte by byte, so neither alignment nor the machine's byte order matters: 0x80, 0xBB give
// 0x80 | 0xBB << 8 = 48000. `bytes` may be at most 4, or the shift leaves the 32 bits.
std::uint32_t readLittle(const std::uint8_t* at, std::size_t bytes) {
  std::uint32_t value = 0;
  for (std::size_t i = 0; i < bytes; ++i) value |= std::uint32_t{at[i]} << (8 * i);
  return value;
}

void writeLittle(std::vector<std::uint8_t>& out, std::uint32_t value, std::size_t bytes) {
  for (std::size_t i = 0; i < bytes; ++i)
    out.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
}

// `bits` is the container's size. An extensible format with 24 valid bits in 32 is read as int32,
// which keeps its scale because the valid bits sit at the top.
std::optional<SampleType> sampleType(std::uint16_t tag, std::uint16_t bits) {
  if (tag == kFormatIeeeFloat) {
    if (bits == 32) return SampleType::float32;
    if (bits == 64) return SampleType::float64;
    return std::nullopt;
  }
  if (tag != kFormatPcm) return std::nullopt;
  switch (bits) {
    case 8:
      return SampleType::unsigned8;
    case 16:
      return SampleType::int16;
    case 24:
      return SampleType::int24;
    case 32:
      return SampleType::int32;
    default:
      return std::nullopt;
  }
}

std::uint32_t sampleBytes(SampleType type) {
  switch (type) {
    case SampleType::unsigned8:
      return 1;
    case SampleType::int16:
      return 2;
    case SampleType::int24:
      return 3;
    case SampleType::float64:
      return 8;
    case SampleType::float32:
    case SampleType::int32:
      break;
  }
  return 4;
}

// Catmull-Rom interpolation between p1 (t = 0) and p2 (t = 1).
float interpolate(float p0, float p1, float p2, float p3, double t) {
  // At t = 1 the sum a + b + c is 2 * (p2 - p1), so the result is p2 and neighbouring stretches
  // join without a step. The curve can pass its points: 0, 1, 1, 0 at t = 0.5 gives 1.125.
  const double a = -p0 + 3.0 * p1 - 3.0 * p2 + p3;
  const double b = 2.0 * p0 - 5.0 * p1 + 4.0 * p2 - p3;
  const double c = -p0 + p2;
  return static_cast<float>(0.5 * (((a * t + b) * t + c) * t) + p1);
}

}  // namespace

SoundFormat packedFormat(SampleType type, std::uint32_t rate, std::uint32_t channels) {
  return SoundFormat{type, rate, channels, channels * sampleBytes(type)};
}

std::optional<SoundFormat> describeWaveFormat(std::span<const std::uint8_t> bytes) {
  // 16 bytes reach to the end of the bits-per-sample field, which is all a plain format needs; the
  // size field after it is read for extensible formats only.
  if (bytes.size() < 16) return std::nullopt;
  std::uint16_t tag = static_cast<std::uint16_t>(readLittle(&bytes[0], 2));
  SoundFormat format;
  format.channels = readLittle(&bytes[2], 2);
  format.rate = readLittle(&bytes[4], 4);
  format.frameBytes = readLittle(&bytes[12], 2);
  const auto bits = static_cast<std::uint16_t>(readLittle(&bytes[14], 2));
  if (tag == kFormatExtensible) {
    // Both the span and the header's own size field must cover the extension: 18 + 22 = 40 bytes.
    // The GUID starts at byte 24, with its fixed tail from 28 to 39.
    if (bytes.size() < kWaveFormatSize + kExtensionSize ||
        readLittle(&bytes[16], 2) < kExtensionSize ||
        !std::equal(kSubFormatTail.begin(), kSubFormatTail.end(), &bytes[28])) {
      return std::nullopt;
    }
    const std::uint32_t subFormat = readLittle(&bytes[24], 4);
    // A larger first field would be cut to 16 bits below and could pass for a known tag: 0x10001
    // would become PCM.
    if (subFormat > 0xFFFF) return std::nullopt;
    tag = static_cast<std::uint16_t>(subFormat);
  }
  const auto type = sampleType(tag, bits);
  // Frames may be wider than their samples (padding) but not narrower, since the last channel
  // would then be read from beyond its frame. Stereo int16 needs at least 4 bytes.
  if (!type || format.channels == 0 || format.rate == 0 ||
      format.frameBytes < format.channels * sampleBytes(*type)) {
    return std::nullopt;
  }
  format.type = *type;
  return format;
}

std::vector<std::uint8_t> waveFormatBytes(const SoundFormat& format, bool extensible) {
  const std::uint32_t bytesPerSample = sampleBytes(format.type);
  // Worked out from the channels and the type, not taken from format.frameBytes, so that the bytes
  // describe packed frames even when `format` has padding.
  const std::uint32_t frameBytes = format.channels * bytesPerSample;
  // Stays 0 for more than two channels, which names no speaker positions.
  std::uint32_t mask = 0;
  if (format.channels == 1) mask = kSpeakerFrontCenter;
  if (format.channels == 2) mask = kSpeakerFrontLeft | kSpeakerFrontRight;
  const bool isFloat = format.type == SampleType::float32 || format.type == SampleType::float64;
  const std::uint16_t tag = isFloat ? kFormatIeeeFloat : kFormatPcm;
  std::vector<std::uint8_t> out;
  writeLittle(out, extensible ? kFormatExtensible : tag, 2);
  writeLittle(out, format.channels, 2);
  writeLittle(out, format.rate, 4);
  writeLittle(out, format.rate * frameBytes, 4);
  writeLittle(out, frameBytes, 2);
  writeLittle(out, bytesPerSample * 8, 2);
  // The size of what follows: 22 makes 40 bytes in all, 0 ends the plain form at 18.
  writeLittle(out, extensible ? kExtensionSize : 0, 2);
  if (!extensible) return out;
  writeLittle(out, bytesPerSample * 8, 2);  // every bit valid
  writeLittle(out, mask, 4);
  writeLittle(out, tag, 4);
  out.insert(out.end(), kSubFormatTail.begin(), kSubFormatTail.end());
  return out;
}

// The rate is kept at 1 or more because it is a divisor. With the one silent frame in front, the
// first source frame becomes window_[1], where the position starts, so it comes out first and
// unchanged.
SoundConverter::SoundConverter(const SoundFormat& from, std::uint32_t outRate,
                               std::uint32_t outChannels)
    : from_(from), outRate_(std::max<std::uint32_t>(outRate, 1)), outChannels_(outChannels) {
  // The frame before the first one: silence.
  if (from_.rate != outRate_) window_.assign(outChannels_, 0.0f);
}

// `channel` must be below from_.channels; convert checks that. Integers are divided by their full
// scale, so int16 gives -1.0 for -32768 and just under 1.0 for 32767. Floats pass without
// clamping, and memcpy reads them at any alignment.
float SoundConverter::sampleAt(const std::uint8_t* frame, std::uint32_t channel) const {
  const std::uint8_t* at = frame + std::size_t{channel} * sampleBytes(from_.type);
  switch (from_.type) {
    case SampleType::float32: {
      float value = 0.0f;
      std::memcpy(&value, at, sizeof value);
      return value;
    }
    case SampleType::float64: {
      double value = 0.0;
      std::memcpy(&value, at, sizeof value);
      return static_cast<float>(value);
    }
    case SampleType::unsigned8:
      return (static_cast<float>(at[0]) - 128.0f) / 128.0f;
    case SampleType::int16:
      return static_cast<float>(static_cast<std::int16_t>(readLittle(at, 2))) / 32768.0f;
    case SampleType::int24: {
      // The 24 bits moved to the top of a 32-bit number, so that its sign is the sample's.
      const auto value = static_cast<std::int32_t>(readLittle(at, 3) << 8);
      // The bytes 00 00 80 have become 0x80000000, which gives -1.0; unshifted they would be a
      // positive number.
      return static_cast<float>(value) / 2147483648.0f;
    }
    case SampleType::int32:
      return static_cast<float>(static_cast<std::int32_t>(readLittle(at, 4))) / 2147483648.0f;
  }
  return 0.0f;
}

void SoundConverter::convert(const std::uint8_t* data, std::size_t frames,
                             std::vector<float>& out) {
  // At equal rates the frames go straight to `out`; otherwise they queue in window_, already
  // mapped to the output's channels, and resampleInto takes what it can from there.
  const bool resample = from_.rate != outRate_;
  std::vector<float>& target = resample ? window_ : out;
  target.reserve(target.size() + frames * outChannels_);
  for (std::size_t i = 0; i < frames; ++i) {
    const std::uint8_t* frame = data == nullptr ? nullptr : data + i * from_.frameBytes;
    for (std::uint32_t k = 0; k < outChannels_; ++k) {
      const std::uint32_t source = from_.channels == 1 ? 0 : k;
      const bool present = frame != nullptr && source < from_.channels;
      target.push_back(present ? sampleAt(frame, source) : 0.0f);
    }
  }
  if (resample) resampleInto(out);
}

void SoundConverter::resampleInto(std::vector<float>& out) {
  const std::size_t channels = outChannels_;
  // The window's size is divided by this below.
  if (channels == 0) return;
  std::size_t frames = window_.size() / channels;
  // Frames that a position past the window's end (a rate far above ours) has passed already.
  const std::size_t skipped = std::min(skip_, frames);
  window_.erase(window_.begin(), window_.begin() + static_cast<std::ptrdiff_t>(skipped * channels));
  skip_ -= skipped;
  frames -= skipped;
  std::size_t base = 0;  // the window's frame before the position
  // Each output frame needs four source frames, from `base` to `base + 3`. The last ones stay in
  // the window until more arrive, which is why a stream cut in pieces converts like a whole one.
  while (base + 3 < frames) {
    const double t = static_cast<double>(phase_) / outRate_;
    const float* p = window_.data() + base * channels;
    for (std::size_t k = 0; k < channels; ++k) {
      out.push_back(
          interpolate(p[k], p[channels + k], p[2 * channels + k], p[3 * channels + k], t));
    }
    // Whole numbers keep the position exact. From 44100 to 48000, phase_ goes 0, 44100, then
    // 88200, which moves `base` on by 1 and leaves 40200, so t is 0.8375.
    phase_ += from_.rate;
    base += phase_ / outRate_;
    phase_ %= outRate_;
  }
  // One step can jump past the window. From 192000 to 8000 each step is 24 frames: with 10 in the
  // window, all 10 go and skip_ keeps the other 14 for later calls.
  const std::size_t kept = std::min(base, frames);
  skip_ = base - kept;
  window_.erase(window_.begin(), window_.begin() + static_cast<std::ptrdiff_t>(kept * channels));
}

GapFiller::GapFiller(std::uint32_t rate) : rate_(std::max<std::uint32_t>(rate, 1)) {}

std::int64_t GapFiller::duration(std::size_t frames) const {
  return static_cast<std::int64_t>(frames) * 10000000 / rate_;
}

std::size_t GapFiller::framesIn(std::int64_t ticks) const {
  if (ticks <= 0) return 0;
  // The limit comes before the multiplication, so the product stays well within 64 bits. 200000
  // ticks (20 ms) at 48000 Hz are 960 frames.
  return static_cast<std::size_t>(std::min(ticks, kLongestFill) * rate_ / 10000000);
}

// `end_` is where the sound sent so far ends on the clock. A packet that starts later than that by
// more than the tolerance has a gap before it; one that starts a little later (the times' jitter,
// the device's clock running slow) moves `end_` up to it without a fill; one that starts earlier
// (the device's clock running fast, a gap filled too early) goes on from `end_`, and the next gap
// is that much shorter. So continuous sound never gets silence put in.
std::size_t GapFiller::beforePacket(std::optional<std::int64_t> start, std::size_t frames,
                                    std::int64_t now) {
  if (!start) {
    // Without the engine's time only the arrival says when it was: no gap is measured by it.
    end_ = std::max(end_.value_or(now) + duration(frames), now);
    return 0;
  }
  std::size_t fill = 0;
  if (!end_) {
    end_ = *start;
  } else if (*start - *end_ > kTolerance) {
    // The fill is cut to one second but end_ still moves all the way to the packet, so the rest of
    // a longer gap is not made up later.
    fill = framesIn(*start - *end_);
    end_ = *start;
  } else if (*start > *end_) {
    end_ = *start;
  }
  *end_ += duration(frames);
  return fill;
}

std::size_t GapFiller::whileIdle(std::int64_t now) {
  // Before the first packet there is no end to measure from, so no silence is sent.
  if (!end_ || now - *end_ <= kIdleMargin) return 0;
  // With end_ 120 ms back, 20 ms are filled and 100 ms stay open. end_ moves only by what was
  // filled, so the rest of a fill cut at one second follows in later calls.
  const std::size_t fill = framesIn(now - kIdleMargin - *end_);
  *end_ += duration(fill);
  return fill;
}

// Both sizes are at least 1: a block of 0 frames would keep push looping for ever, and channels_
// is a divisor. The pool's lambda uses both, so they must stay declared before pool_.
SoundBlocks::SoundBlocks(std::size_t blockFrames, std::size_t channels, std::size_t blocksInFlight)
    : blockFrames_(std::max<std::size_t>(blockFrames, 1)),
      channels_(std::max<std::size_t>(channels, 1)),
      pool_(blocksInFlight, [samples = blockFrames_ * channels_] {
        return std::make_unique<Block>(samples, 0.0f);
      }) {}

// Samples short of a whole frame at the end are ignored. Blocks fill across calls: with 480 frames
// to a block, two pushes of 300 deliver one block and leave 120 frames in the next.
void SoundBlocks::push(std::span<const float> interleaved, const Deliver& deliver) {
  const std::size_t frames = interleaved.size() / channels_;
  std::size_t done = 0;
  while (done < frames) {
    // The pool is asked once for each block. A null block_ with blockOpen_ set is a block being
    // dropped: its frames are still counted, so sound is lost in whole blocks and the later ones
    // start where they would have.
    if (!blockOpen_) {
      block_ = pool_.acquire();
      filled_ = 0;
      blockOpen_ = true;
    }
    const std::size_t count = std::min(frames - done, blockFrames_ - filled_);
    if (block_) {
      std::copy_n(interleaved.data() + done * channels_, count * channels_,
                  block_->data() + filled_ * channels_);
    }
    filled_ += count;
    done += count;
    if (filled_ < blockFrames_) continue;
    blockOpen_ = false;
    if (!block_) continue;
    auto sample = std::make_shared<SampleBuffer>();
    // The pointer and the size are read before block_ is given away in the setAudio call.
    const float* samples = block_->data();
    const auto bytes = static_cast<std::uint32_t>(block_->size() * sizeof(float));
    sample->setAudio(static_cast<std::int64_t>(blockFrames_),
                     {AudioBuffer{static_cast<std::uint32_t>(channels_), bytes, samples}},
                     std::move(block_));
    deliver(std::move(sample));
  }
}

}  // namespace sharecap::platform::win
