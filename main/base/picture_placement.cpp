/*
 * Scales 32-bit pictures and reorders their bytes through libyuv, in buffers the caller owns and
 * sizes; no state is kept between calls.
 */
#include "base/picture_placement.h"

#include <libyuv/convert_argb.h>
#include <libyuv/scale_argb.h>

#include <cstring>

namespace sharecap::base {

void scalePicture(const std::uint8_t* source, std::size_t sourceStride, std::int32_t sourceWidth,
                  std::int32_t sourceHeight, std::uint8_t* destination,
                  std::size_t destinationStride, std::int32_t width, std::int32_t height,
                  const Placement& placement, bool clearBars) {
  // Clears the whole picture, not just the bars, so it has to come before the scaling. Going row
  // by row leaves any padding between rows untouched.
  if (clearBars) {
    for (std::int32_t y = 0; y < height; ++y) {
      std::memset(destination + static_cast<std::size_t>(y) * destinationStride, 0,
                  static_cast<std::size_t>(width) * 4);
    }
  }
  // The placement must lie inside the destination, since nothing here clips it.
  std::uint8_t* target = destination + static_cast<std::size_t>(placement.y) * destinationStride +
                         static_cast<std::size_t>(placement.x) * 4;
  libyuv::ARGBScale(source, static_cast<int>(sourceStride), sourceWidth, sourceHeight, target,
                    static_cast<int>(destinationStride), placement.width, placement.height,
                    libyuv::kFilterBox);
}

void swapRedAndBlue(std::uint8_t* pixels, std::size_t stride, std::int32_t width,
                    std::int32_t height) {
  // libyuv's ABGR is the byte order R, G, B, A, and its ARGB is B, G, R, A.
  const auto s = static_cast<int>(stride);
  // Source and destination may be the same buffer because each pixel keeps its place and its four
  // bytes.
  libyuv::ABGRToARGB(pixels, s, pixels, s, width, height);
}

}  // namespace sharecap::base
