/*
 * Compresses a BGRA picture into a JPEG held in a buffer that the encoder owns and reuses.
 * encode() first rejects pictures it cannot read, then sizes the buffer with jpegBufferSize(),
 * maps the quality with jpegQualityPercent() and hands the pixels to TurboJPEG. The returned span
 * points into that shared buffer, so the next call may overwrite or free its bytes.
 */
#include "capture/jpeg_encoder.h"

#include <turbojpeg.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>

namespace sharecap::capture {

namespace {
struct TjDestroy {
  void operator()(void* handle) const { tjDestroy(handle); }
};
struct TjFree {
  void operator()(unsigned char* buffer) const { tjFree(buffer); }
};
}  // namespace

struct JpegEncoder::Impl {
  std::unique_ptr<void, TjDestroy> handle;
  std::unique_ptr<unsigned char, TjFree> output;
  std::size_t capacity = 0;
};

int jpegQualityPercent(double quality) {
  // Written as a negated comparison so that NaN also lands here and gives 1.
  if (!(quality > 0.0)) return 1;
  // A tiny quality such as 0.004 rounds to 0 and is lifted to 1, the lowest that libjpeg takes.
  return std::clamp(static_cast<int>(std::lround(quality * 100.0)), 1, 100);
}

std::optional<std::size_t> jpegBufferSize(std::int64_t width, std::int64_t height) {
  if (width <= 0 || height <= 0 || width > std::numeric_limits<int>::max() ||
      height > std::numeric_limits<int>::max()) {
    return std::nullopt;
  }
  // libjpeg-turbo's own worst case for 4:2:0 (tjBufSize): both sides padded to the 16-pixel MCU, 3
  // bytes a pixel, and 2 KiB of headers. Computed here in 64 bits; tjAlloc takes an int.
  const auto padded = [](std::int64_t side) { return (side + 15) / 16 * 16; };
  // For 1920 x 1080 the height pads to 1088, giving 1920 * 1088 * 3 + 2048 = 6268928 bytes.
  const std::int64_t bytes = padded(width) * padded(height) * 3 + 2048;
  if (bytes > std::numeric_limits<int>::max()) return std::nullopt;
  return static_cast<std::size_t>(bytes);
}

JpegEncoder::JpegEncoder() : impl_(std::make_unique<Impl>()) {
  impl_->handle.reset(tjInitCompress());
  if (!impl_->handle) {
    std::fputs("sharecap: cannot create the JPEG encoder\n", stderr);
    std::abort();
  }
}

JpegEncoder::~JpegEncoder() = default;

std::span<const std::uint8_t> JpegEncoder::encode(const platform::PixelBuffer& picture, ColorSpace,
                                                  double quality) {
  const int width = picture.width();
  const int height = picture.height();
  if (width <= 0 || height <= 0 || picture.baseAddress() == nullptr ||
      picture.pixelFormat() != platform::kPixelFormat32BGRA ||
      picture.bytesPerRow() < static_cast<std::size_t>(width) * 4) {
    return {};
  }
  // TurboJPEG takes the row pitch as an int, so a larger one would be changed by the cast below.
  if (picture.bytesPerRow() > static_cast<std::size_t>(std::numeric_limits<int>::max())) return {};
  // The worst case for this size, allocated once per size so that the encoder never reallocates.
  const auto needed = jpegBufferSize(width, height);
  if (!needed) return {};
  // The buffer only grows: a smaller picture reuses the larger one.
  if (*needed > impl_->capacity) {
    impl_->output.reset(tjAlloc(static_cast<int>(*needed)));
    // A failed allocation leaves no buffer, so capacity drops to 0 and the next call allocates
    // again.
    impl_->capacity = impl_->output ? *needed : 0;
    if (!impl_->output) return {};
  }
  unsigned char* out = impl_->output.get();
  // Goes in as the capacity and comes back as the length of the JPEG.
  unsigned long size = impl_->capacity;
  const int rc = tjCompress2(impl_->handle.get(), picture.baseAddress(), width,
                             static_cast<int>(picture.bytesPerRow()), height, TJPF_BGRA, &out,
                             &size, TJSAMP_420, jpegQualityPercent(quality), TJFLAG_NOREALLOC);
  if (rc != 0 || out != impl_->output.get()) return {};
  return {impl_->output.get(), size};
}

}  // namespace sharecap::capture
