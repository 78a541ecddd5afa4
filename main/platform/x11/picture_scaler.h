#pragma once

// The X11 streams' placement and scaling are every backend's (base/picture_placement.h);
// what is the X11 backend's own is the limit on the changed areas it reports.

#include <cstddef>

#include "base/picture_placement.h"

namespace sharecap::platform::x11 {

// More changed areas than this in one picture are reported as "anything may have changed".
inline constexpr std::size_t kMaxDirtyRects = 64;

}  // namespace sharecap::platform::x11
