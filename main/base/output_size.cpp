#include "base/output_size.h"

#include <algorithm>

namespace sharecap::base {

namespace {

std::int64_t evenSide(double scaled) {
  // Outside (-2^63, 2^63), or NaN, there is no integer to truncate to.
  if (!(scaled > -0x1p63 && scaled < 0x1p63)) return 2;
  const std::int64_t n = static_cast<std::int64_t>(scaled) & ~std::int64_t{1};
  return n >= 3 ? n : 2;
}

}  // namespace

OutputSize outputSize(double sourceWidth, double sourceHeight, std::int64_t maxWidth) {
  const double scale = std::min(static_cast<double>(maxWidth) / std::max(sourceWidth, 1.0), 1.0);
  return {evenSide(sourceWidth * scale), evenSide(sourceHeight * scale)};
}

}  // namespace sharecap::base
