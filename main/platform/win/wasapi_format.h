#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "base/recycling_pool.h"
#include "platform/sample_buffer.h"

// The parts of the Windows sound source that need no Windows header: what a WAVEFORMATEX says,
// the conversion of the audio engine's samples into the stream's blocks, and the blocks.
namespace sharecap::platform::win {

enum class SampleType { float32, float64, unsigned8, int16, int24, int32 };

// One uncompressed sound format: frames of `channels` samples of `type`, `frameBytes` apart.
struct SoundFormat {
  SampleType type = SampleType::float32;
  std::uint32_t rate = 0;
  std::uint32_t channels = 0;
  std::uint32_t frameBytes = 0;
};

// Interleaved frames of `channels` samples of `type`, packed.
SoundFormat packedFormat(SampleType type, std::uint32_t rate, std::uint32_t channels);

// The format that a WAVEFORMATEX (or WAVEFORMATEXTENSIBLE) of `bytes` describes, read from its
// documented little-endian layout; nothing when it is truncated, compressed, or not one of the
// sample types above (PCM of 8, 16, 24 or 32 bits in containers of 8, 16, 24 or 32 bits, IEEE
// floats of 32 or 64 bits).
std::optional<SoundFormat> describeWaveFormat(std::span<const std::uint8_t> bytes);

// The bytes of a WAVEFORMATEXTENSIBLE for `format`, packed, as the audio engine is asked for it;
// with `extensible` false, of the plain WAVEFORMATEX (of its PCM or IEEE float tag).
std::vector<std::uint8_t> waveFormatBytes(const SoundFormat& format, bool extensible = true);

// Turns frames of the engine's format into interleaved float frames of `outRate` Hz and
// `outChannels` channels. Channels: a mono source feeds every channel; otherwise channel k comes
// from source channel k (front left, front right first in every Windows layout), and a missing one
// is silent. Rates: equal rates pass unchanged; others are resampled by cubic (Catmull-Rom)
// interpolation on an exact rational clock, so nothing drifts over hours. State carries across
// calls: a stream converted in pieces gives the same samples as in one.
class SoundConverter {
 public:
  SoundConverter(const SoundFormat& from, std::uint32_t outRate, std::uint32_t outChannels);

  // Appends the converted frames of `frames` frames at `data` (null: that many frames of silence)
  // to `out`.
  void convert(const std::uint8_t* data, std::size_t frames, std::vector<float>& out);

 private:
  float sampleAt(const std::uint8_t* frame, std::uint32_t channel) const;
  void resampleInto(std::vector<float>& out);

  SoundFormat from_;
  std::uint32_t outRate_;
  std::uint32_t outChannels_;
  // Resampling: source frames (already mapped to outChannels_) not yet passed, the first one
  // being the frame before the current position; the position is window_[1] + phase_ / outRate_.
  std::vector<float> window_;
  std::uint64_t phase_ = 0;
  std::size_t skip_ = 0;  // source frames still to pass before the window starts
};

// Keeps the sound on the system's clock where the engine sends nothing: a process loopback while
// what it hears is silent, an endpoint that glitched. Gives the frames of silence (at `rate`)
// that stand for each gap, from the times at which the engine recorded its packets. Times are in
// 100 ns units of one clock. Real sound is never dropped: a gap filled too early (sound that
// comes back later than kIdleMargin) only puts the rest of the sound that much later, until the
// next gap.
class GapFiller {
 public:
  // Shorter gaps are jitter of the times, not gaps.
  static constexpr std::int64_t kTolerance = 5 * 10000;
  // How long after the last frame's end the gap is filled while nothing comes: above the
  // engine's latency, so that sound on its way is not taken for a gap.
  static constexpr std::int64_t kIdleMargin = 100 * 10000;
  // The longest gap filled at once (1 s): a clock that jumps costs no more.
  static constexpr std::int64_t kLongestFill = 1000 * 10000;

  explicit GapFiller(std::uint32_t rate);

  // A packet of `frames` frames, the first recorded at `start` (nothing when the engine does not
  // say, or says something implausible; then `now`, when it arrived, anchors the clock): the
  // frames of silence to put before it.
  std::size_t beforePacket(std::optional<std::int64_t> start, std::size_t frames, std::int64_t now);
  // Nothing has come by `now`: the frames of silence to send now.
  std::size_t whileIdle(std::int64_t now);

 private:
  std::int64_t duration(std::size_t frames) const;
  std::size_t framesIn(std::int64_t ticks) const;

  std::uint32_t rate_;
  std::optional<std::int64_t> end_;  // when the last frame sent ends
};

// Cuts a stream of interleaved float frames into blocks of `blockFrames` frames, each lent from a
// pool of `blocksInFlight` and handed to `deliver` as an audio sample once full. While every block
// is lent out, the frames that would fill the next one are dropped (their sound is lost, no memory
// grows).
class SoundBlocks {
 public:
  using Deliver = std::function<void(std::shared_ptr<const SampleBuffer>)>;

  SoundBlocks(std::size_t blockFrames, std::size_t channels, std::size_t blocksInFlight);

  void push(std::span<const float> interleaved, const Deliver& deliver);

 private:
  using Block = std::vector<float>;

  std::size_t blockFrames_;
  std::size_t channels_;
  base::RecyclingPool<Block> pool_;
  std::shared_ptr<Block> block_;  // the block being filled; null when the pool had none
  bool blockOpen_ = false;
  std::size_t filled_ = 0;  // frames of the open block
};

}  // namespace sharecap::platform::win
