#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "platform/error.h"

namespace sharecap::platform::portal {

// One output (monitor) of a Wayland compositor.
struct Output {
  std::string name;  // the compositor's connector name, such as "DP-1"; empty when it tells none
  std::int64_t width = 0;   // the current mode, in pixels
  std::int64_t height = 0;  // the current mode, in pixels
  // Where the output sits in the compositor's logical space, and its size there: what the
  // ScreenCast portal reports for a monitor stream.
  std::int32_t logicalX = 0;
  std::int32_t logicalY = 0;
  std::int32_t logicalWidth = 0;
  std::int32_t logicalHeight = 0;
  std::uint32_t displayID = 0;  // outputId(name), or of the position in the list without a name
};

// The display id of an output: the 32-bit FNV-1a hash of its name (base::nameHash). The name is the
// connector's, so the id is the same across runs and restarts of the compositor, and a kept restore
// token can be found by it. An output without a name gets the hash of "#" and its 1-based position.
std::uint32_t outputId(std::string_view name);

// The outputs of the compositor named by WAYLAND_DISPLAY, in its order (the order of its globals),
// read through wl_output and xdg-output. The error says why the compositor cannot be reached.
std::variant<std::vector<Output>, Error> listOutputs();

}  // namespace sharecap::platform::portal
