#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "capture/jpeg_encoder.h"
#include "platform/sample_buffer.h"

namespace sharecap::capture {

// The band height the encoder uses unless told otherwise, in pixel rows (a multiple of 16, the
// height of one 4:2:0 MCU row). Chosen by measurement: see bench/README.md.
inline constexpr int kDefaultBandRows = 16;

// Encodes BGRA pictures as one ordinary baseline JPEG (4:2:0, standard Huffman tables) cut into
// horizontal bands of whole MCU rows. Each band is entropy-coded on its own and the bands are
// joined by restart markers: the restart interval is the number of MCUs in a band, and band i
// ends with marker RST(i mod 8), so a band's bytes are the same wherever they were made. A band
// is encoded again only when a changed area touches its rows; every other band reuses the bytes
// it had in the previous picture. The output decodes to the same pixels as a plain encode of the
// whole picture with the same settings (tjCompress2, BGRA, 4:2:0, same quality).
//
// Changed bands are shared out among up to `threads()` encoding threads: the caller and
// `threads() - 1` workers that live as long as the encoder. With a picture interval set, a
// picture takes only as many of them as it needs to be encoded within half the interval, by
// what a band has cost so far: every thread more costs processor time (each starts cold), so a
// picture that one thread encodes in time is encoded by one. An encoder is used by one thread at
// a time; encode() returns only when every worker is done with the picture.
class BandJpegEncoder {
 public:
  // `threads` encoding threads counting the caller (at least 1); `bandRows` is rounded up to a
  // multiple of 16 (and made smaller for very wide pictures, so that the restart interval fits in
  // 16 bits).
  explicit BandJpegEncoder(int threads = defaultBandThreads(), int bandRows = kDefaultBandRows);
  ~BandJpegEncoder();
  BandJpegEncoder(const BandJpegEncoder&) = delete;
  BandJpegEncoder& operator=(const BandJpegEncoder&) = delete;

  // Encodes the picture, reading the pixels in place. `changed` lists the areas that differ from
  // the picture given to the previous call, in this picture's pixels; absent means anything may
  // have changed, and the encoder then finds the bands that did by comparing each with the
  // previous picture's. From the first picture without a list on, the encoder keeps the previous
  // picture: it holds the pixel buffer when it has a backing (so a pooled surface stays out of
  // its pool until the next picture comes), and copies it otherwise. A source that always gives
  // a list costs neither. A list, or the comparison, counts only when
  // the previous call encoded a picture of the same size at the same quality; otherwise every
  // band is encoded. `quality` is on the 0.0 to 1.0
  // scale. The bytes stay valid until the next call; empty on failure (the next call then encodes
  // every band).
  std::span<const std::uint8_t> encode(
      const platform::PixelBuffer& picture, ColorSpace colorSpace, double quality,
      const std::optional<std::vector<platform::PixelRect>>& changed);

  // Encodes a stream's picture under the change-tracking contract (platform/sample_buffer.h): its
  // changed areas count only when they count from the picture this encoder encoded last, by its
  // number; otherwise they are set aside as if there were none, and the bands that changed are
  // found by comparison, or all of them encoded. Stale areas never leave a stale band.
  std::span<const std::uint8_t> encode(const platform::PixelBuffer& picture, ColorSpace colorSpace,
                                       double quality, const platform::PictureInfo& info);

  // The time between the pictures the caller means to encode (a stream's frame interval). Zero,
  // as at the start, spreads every picture's changed bands over all threads.
  void setPictureInterval(std::chrono::nanoseconds interval);

  // Forgets the previous picture, so that the next call encodes every band: for a caller that
  // skipped a picture which the next picture's changed areas are counted from.
  void forgetPrevious();

  int threads() const;
  // The number of bands the last successful call encoded afresh (the others reused their bytes),
  // and the number of threads it encoded them on.
  int bandsEncodedLastTime() const;
  int threadsUsedLastTime() const;

  // The number of encoding threads for this process: one per processor it may use (its CPU
  // affinity and its control group's CPU quota), up to 4.
  static int defaultBandThreads();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace sharecap::capture
