#pragma once

#include <cstdint>
#include <memory>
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

// A connection of its own to the compositor of WAYLAND_DISPLAY that lists its outputs, as
// listOutputs() does, and then follows one of them: the compositor withdraws an output's global
// when the output goes (the user turned the monitor off, or unplugged it). Used on one thread.
class OutputWatch {
 public:
  static std::variant<std::unique_ptr<OutputWatch>, Error> open();
  ~OutputWatch();
  OutputWatch(const OutputWatch&) = delete;
  OutputWatch& operator=(const OutputWatch&) = delete;

  // The outputs as they were when the watch opened.
  const std::vector<Output>& outputs() const;
  // Follows the output with `displayId`, one of outputs().
  void follow(std::uint32_t displayId);
  // The connection's descriptor, to wait on for input.
  int descriptor() const;
  // Reads and handles what the compositor sent. False once the followed output is gone; true
  // otherwise, also when the connection broke (the compositor went away, which the cast itself
  // reports).
  bool read();
  // Whether the connection still works.
  bool connected() const;

  struct Impl;

 private:
  explicit OutputWatch(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace sharecap::platform::portal
