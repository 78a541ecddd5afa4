#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>

#include "platform/sample_buffer.h"

namespace sharecap::capture {

// The colour space pictures are rendered in. Screen pixels are taken to be sRGB already, so JPEG
// output needs no conversion beyond BGRA to YCbCr.
enum class ColorSpace { sRGB };

// Encodes BGRA pixel buffers as baseline JPEG with 4:2:0 chroma. One encoder handle and one output
// buffer serve every picture; an encoder is used by one thread at a time.
class JpegEncoder {
 public:
  JpegEncoder();
  ~JpegEncoder();
  JpegEncoder(const JpegEncoder&) = delete;
  JpegEncoder& operator=(const JpegEncoder&) = delete;

  // Encodes the whole picture, reading the pixels in place. `quality` is on the 0.0 (smallest) to
  // 1.0 (best) scale. The bytes stay valid until the next call; empty on failure.
  std::span<const std::uint8_t> encode(const platform::PixelBuffer& picture, ColorSpace colorSpace,
                                       double quality);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// The output buffer that a picture of this size may need at worst, or nothing when the encoder
// cannot take the picture: a side beyond an int, or a buffer beyond what its allocator can give
// (an int's worth of bytes, about 715 M pixels). Such a picture is dropped, never half-written.
std::optional<std::size_t> jpegBufferSize(std::int64_t width, std::int64_t height);

// libjpeg's 1-100 quality for a quality on the 0.0-1.0 scale: 0.7 gives 70.
int jpegQualityPercent(double quality);

}  // namespace sharecap::capture
