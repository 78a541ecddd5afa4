#include "discovery/listing.h"

#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <nlohmann/json.hpp>
#include <span>

#include "base/process_tree.h"
#include "discovery/shareable_content.h"
#include "shell/frame_channel.h"
#include "shell/lifecycle.h"
#include "shell/process.h"

namespace sharecap::discovery {

namespace {

// A frame dimension passes when it is at least `minimum` and small enough to be written as an
// integer; NaN and infinities fail.
bool finiteAtLeast(double value, double minimum) {
  return std::isfinite(value) && value >= minimum && value < 0x1p63;
}

// Truncation toward zero of a frame dimension that passed the filter.
std::int64_t truncated(double value) { return static_cast<std::int64_t>(std::trunc(value)); }

}  // namespace

bool isParentsOwn(pid_t owner, pid_t parentPid) {
  if (owner == parentPid) return true;
  // Every process descends from init: a parent that is init (sharecap was orphaned before it read
  // its parent) leaves out its own windows alone.
  return parentPid > 1 && base::isSameOrDescendant(owner, std::span<const pid_t>(&parentPid, 1));
}

bool passesWindowFilter(const platform::Window& window, pid_t parentPid) {
  // The owner is looked at last: it walks the process tree.
  return window.owningApplication && window.windowLayer == 0 &&
         finiteAtLeast(window.frame.width, kMinimumWindowWidth) &&
         finiteAtLeast(window.frame.height, kMinimumWindowHeight) && window.title &&
         !window.title->empty() && !isParentsOwn(window.owningApplication->processID, parentPid);
}

std::string listingDocument(const platform::ShareableContent& content, pid_t parentPid) {
  nlohmann::json displays = nlohmann::json::array();
  for (std::size_t p = 0; p < content.displays.size(); ++p) {
    const auto& display = content.displays[p];
    displays.push_back({{"id", display.displayID},
                        {"name", std::to_string(p + 1)},
                        {"width", display.width},
                        {"height", display.height}});
  }
  nlohmann::json windows = nlohmann::json::array();
  for (const auto& window : content.windows) {
    if (!passesWindowFilter(window, parentPid)) continue;
    windows.push_back({{"id", window.windowID},
                       {"title", window.title.value_or("")},
                       {"app", window.owningApplication->applicationName},
                       {"width", truncated(window.frame.width)},
                       {"height", truncated(window.frame.height)}});
  }
  const nlohmann::json document = {{"displays", std::move(displays)},
                                   {"windows", std::move(windows)}};
  return document.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

void list(platform::CaptureService& service) {
  const platform::ShareableContent content = shareableContent(service);
  const std::string document = listingDocument(content, parentPid);
  const std::uint8_t lineFeed = '\n';
  const bool written =
      writeAll(STDOUT_FILENO,
               {reinterpret_cast<const std::uint8_t*>(document.data()), document.size()}) &&
      writeAll(STDOUT_FILENO, {&lineFeed, 1});
  if (!written) {
    // A listing the parent never receives is a failure, not a success.
    const std::string message =
        std::string("sharecap: cannot write the listing: ") + std::strerror(errno) + "\n";
    std::fputs(message.c_str(), stderr);
    requestExit(2);
    return;
  }
  std::fflush(stdout);
}

}  // namespace sharecap::discovery
