#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/pixel_rect.h"

namespace sharecap::platform {

inline constexpr std::uint32_t kPixelFormat32BGRA = 0x42475241;  // 'BGRA'

// A picture of 32-bit BGRA pixels that the sample buffer borrows. The memory is kept alive by
// `backing`, which may be anything (a pooled surface, a shared-memory segment, a vector): when the
// last copy of the pixel buffer is gone, dropping `backing` gives the memory back to its owner.
// While any copy is held the owner leaves the pixels as they are, so a consumer may keep a
// picture to compare the next one with. Without a backing the memory is only lent for the call
// that receives it.
class PixelBuffer {
 public:
  PixelBuffer(std::int32_t width, std::int32_t height, std::size_t bytesPerRow,
              const std::uint8_t* baseAddress, std::shared_ptr<const void> backing)
      : width_(width),
        height_(height),
        bytesPerRow_(bytesPerRow),
        baseAddress_(baseAddress),
        backing_(std::move(backing)) {}

  std::int32_t width() const { return width_; }
  std::int32_t height() const { return height_; }
  std::size_t bytesPerRow() const { return bytesPerRow_; }
  const std::uint8_t* baseAddress() const { return baseAddress_; }
  std::uint32_t pixelFormat() const { return kPixelFormat32BGRA; }
  // Whether holding a copy keeps the pixels (see above).
  bool hasBacking() const { return backing_ != nullptr; }

 private:
  std::int32_t width_;
  std::int32_t height_;
  std::size_t bytesPerRow_;
  const std::uint8_t* baseAddress_;
  std::shared_ptr<const void> backing_;
};

// What a screen sample holds.
enum class PictureStatus {
  none,      // no picture the program may show: the source is blank, paused, starting or
             // stopping, or the service said something the program does not understand
  complete,  // a whole new picture
  idle,      // nothing changed since the stream's previous complete picture: no new picture
};

// A rectangle of whole pixels of a delivered picture.
using PixelRect = base::PixelRect;

// What a screen sample says about its picture: its status and, for a complete picture, its number
// and the areas that changed since an earlier picture of the stream.
//
// The change-tracking contract: a stream numbers its complete pictures, counting up from 1 (0 is
// no number), and `changedAreas` hold every area that differs between this picture and the one
// numbered `changedSince`. A stream that drops or skips pictures on the way merges their areas
// into the next picture's, or gives that one none. A consumer trusts the areas only when
// `changedSince` is the picture it last used; a picture it never saw (one replaced while it
// waited, say) breaks the chain, and it then finds the changes itself.
struct PictureInfo {
  PictureStatus status = PictureStatus::none;
  // In the delivered picture's own pixels (after any scaling). Absent: anything may have changed.
  // Empty: nothing changed.
  std::optional<std::vector<PixelRect>> changedAreas;
  std::uint64_t sequence = 0;
  std::uint64_t changedSince = 0;  // the picture `changedAreas` count from; 0 with no areas
};

// One buffer of an audio buffer list: `numberChannels` interleaved channels of 32-bit float samples
// in host byte order. `data` may be null: the buffer then holds no samples.
struct AudioBuffer {
  std::uint32_t numberChannels = 0;
  std::uint32_t dataByteSize = 0;
  const void* data = nullptr;
};

// A list with room for two buffers. `numberBuffers` is the number of buffers the sample holds; only
// the first two of them are filled in.
struct AudioBufferList {
  std::uint32_t numberBuffers = 0;
  std::array<AudioBuffer, 2> buffers{};
};

inline constexpr int kNoErr = 0;

// One sample that a stream delivers: a screen picture with what it says about it, or a block of
// audio.
// Backends fill it in; the program only reads it.
class SampleBuffer {
 public:
  bool dataIsReady() const { return dataIsReady_; }

  // What a screen sample says about its picture; a sample that says nothing holds none.
  const PictureInfo& pictureInfo() const { return pictureInfo_; }

  // The picture of a screen sample; null when there is none.
  const PixelBuffer* imageBuffer() const { return imageBuffer_ ? &*imageBuffer_ : nullptr; }

  // The number of sample frames of an audio sample.
  std::int64_t numSamples() const { return numSamples_; }

  // Fills `list` with the audio sample's buffers and hands out a reference to the memory they live
  // in, which stays valid while `blockBuffer` is held. Returns kNoErr, or the service's status code
  // when the list cannot be had (then `list` is left empty).
  int getAudioBufferList(AudioBufferList& list, std::shared_ptr<const void>& blockBuffer) const;

  // Building, for backends and test doubles.
  void setDataIsReady(bool ready) { dataIsReady_ = ready; }
  void setPictureInfo(PictureInfo info) { pictureInfo_ = std::move(info); }
  void setImageBuffer(std::optional<PixelBuffer> buffer) { imageBuffer_ = std::move(buffer); }
  void setAudio(std::int64_t numSamples, std::vector<AudioBuffer> buffers,
                std::shared_ptr<const void> blockBuffer, int status = kNoErr) {
    numSamples_ = numSamples;
    audioBuffers_ = std::move(buffers);
    blockBuffer_ = std::move(blockBuffer);
    audioStatus_ = status;
  }

 private:
  bool dataIsReady_ = true;
  PictureInfo pictureInfo_;
  std::optional<PixelBuffer> imageBuffer_;
  std::int64_t numSamples_ = 0;
  std::vector<AudioBuffer> audioBuffers_;
  std::shared_ptr<const void> blockBuffer_;
  int audioStatus_ = kNoErr;
};

inline int SampleBuffer::getAudioBufferList(AudioBufferList& list,
                                            std::shared_ptr<const void>& blockBuffer) const {
  list = AudioBufferList{};
  if (audioStatus_ != kNoErr) return audioStatus_;
  list.numberBuffers = static_cast<std::uint32_t>(audioBuffers_.size());
  for (std::size_t i = 0; i < audioBuffers_.size() && i < list.buffers.size(); ++i) {
    list.buffers[i] = audioBuffers_[i];
  }
  blockBuffer = blockBuffer_;
  return kNoErr;
}

}  // namespace sharecap::platform
