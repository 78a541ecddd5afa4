#pragma once

#include <cstdint>

namespace sharecap::base {

struct OutputSize {
  std::int64_t width = 2;
  std::int64_t height = 2;
};

// The size of the pictures sent for a source of the given size: scaled by one factor to at most
// `maxWidth` wide, never enlarged, each side truncated, made even and at least 2. A side that does
// not fit a 64-bit integer (only a huge negative maxWidth reaches that) becomes 2 as well.
OutputSize outputSize(double sourceWidth, double sourceHeight, std::int64_t maxWidth);

}  // namespace sharecap::base
