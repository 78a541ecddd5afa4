#include "shell/frame_channel.h"

#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <mutex>

#include "shell/process.h"

namespace sharecap {

std::array<std::uint8_t, kFrameHeaderSize> frameHeader(std::uint8_t kind, std::uint32_t length) {
  return {kind, static_cast<std::uint8_t>(length >> 24), static_cast<std::uint8_t>(length >> 16),
          static_cast<std::uint8_t>(length >> 8), static_cast<std::uint8_t>(length)};
}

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

void writeFrame(std::uint8_t kind, std::span<const std::uint8_t> payload) {
  if (payload.size() > std::numeric_limits<std::uint32_t>::max()) {
    std::fputs("sharecap: frame payload too long\n", stderr);
    std::abort();
  }
  const auto header = frameHeader(kind, static_cast<std::uint32_t>(payload.size()));
  std::lock_guard lock(stdoutLock);
  // Once the descriptor fails, the payload is not written either: the stream is lost.
  if (writeAll(STDOUT_FILENO, header) && writeAll(STDOUT_FILENO, payload)) return;
  // The parent closed its end. SIGPIPE would have ended the process on that write, unless a
  // library (GLib, under the portal's D-Bus connection) set it to be ignored: the process then
  // ends by that signal here, as it would have with the default action.
  if (errno == EPIPE) endBySignal(SIGPIPE);
}

void failFramed(std::string_view message) {
  writeFrame(kFrameError, {reinterpret_cast<const std::uint8_t*>(message.data()), message.size()});
  endProcess(2);
}

}  // namespace sharecap
