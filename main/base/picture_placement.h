#pragma once

// The one scaling of pictures (libyuv) that the backends who scale pictures themselves share, into
// the placement every backend uses (base/placement.h), so that the same source gives the same
// picture whichever backend took it.

#include <cstddef>
#include <cstdint>

#include "base/placement.h"

namespace sharecap::base {

// Scales a 32-bit picture into the placement's rectangle of `destination` (box filter: the
// pictures are screens, whose text a plain bilinear filter would make ragged), and clears the
// bars around it when `clearBars` is set. The four bytes of a pixel are treated alike, so any
// byte order stays as it was.
void scalePicture(const std::uint8_t* source, std::size_t sourceStride, std::int32_t sourceWidth,
                  std::int32_t sourceHeight, std::uint8_t* destination,
                  std::size_t destinationStride, std::int32_t width, std::int32_t height,
                  const Placement& placement, bool clearBars);

// Swaps the first and third byte of every pixel of a rectangle, in place: R, G, B, A becomes
// B, G, R, A and back.
void swapRedAndBlue(std::uint8_t* pixels, std::size_t stride, std::int32_t width,
                    std::int32_t height);

}  // namespace sharecap::base
