// The frame channel's writes on POSIX systems: write(2) on the descriptor, and SIGPIPE for a
// reader that has gone.
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>

#include "shell/frame_channel.h"
#include "shell/frame_write.h"
#include "shell/lifecycle.h"

namespace sharecap {

bool writeAll(int fd, std::span<const std::uint8_t> bytes) {
  while (!bytes.empty()) {
    const ssize_t n = write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        // A non-blocking descriptor from the parent: wait for room rather than cut the frame.
        pollfd room{fd, POLLOUT, 0};
        if (poll(&room, 1, -1) < 0 && errno != EINTR) return false;
        continue;
      }
      return false;
    }
    bytes = bytes.subspan(static_cast<std::size_t>(n));
  }
  return true;
}

bool endForGoneReader(int error) {
  // The parent closed its end. SIGPIPE would have ended the process on that write, unless a
  // library (GLib, under the portal's D-Bus connection) set it to be ignored: the process then
  // ends by that signal all the same, as it would have with the default action.
  if (error != EPIPE) return false;
  requestEndBySignal(SIGPIPE);
  return true;
}

}  // namespace sharecap
