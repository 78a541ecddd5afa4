// The frame channel that every platform shares: the frames, the lock and the shutting after a
// failure. Only the writes themselves and the end of a writer whose reader has gone are the
// platform's (frame_channel_posix.cpp, frame_channel_win.cpp).
#include "shell/frame_channel.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <mutex>
#include <string>

#include "shell/frame_write.h"
#include "shell/lifecycle.h"
#include "shell/process.h"

namespace sharecap {

std::array<std::uint8_t, kFrameHeaderSize> frameHeader(std::uint8_t kind, std::uint32_t length) {
  return {kind, static_cast<std::uint8_t>(length >> 24), static_cast<std::uint8_t>(length >> 16),
          static_cast<std::uint8_t>(length >> 8), static_cast<std::uint8_t>(length)};
}

int FrameChannel::write(std::uint8_t kind, std::span<const std::uint8_t> payload, bool last) {
  if (payload.size() > std::numeric_limits<std::uint32_t>::max()) {
    std::fputs("sharecap: frame payload too long\n", stderr);
    std::abort();
  }
  const auto header = frameHeader(kind, static_cast<std::uint32_t>(payload.size()));
  std::lock_guard lock(lock_);
  if (shut_) return 0;
  // Once the descriptor fails, the payload is not written either: the stream is lost.
  const bool written = writeAll(fd_, header) && writeAll(fd_, payload);
  const int error = written ? 0 : errno;
  shut_ = last || !written;
  return error;
}

namespace {

FrameChannel& standardOutput() {
  // Never destroyed: a writer may still be using it while the process ends.
  static FrameChannel* const channel = new FrameChannel(STDOUT_FILENO, stdoutLock);
  return *channel;
}

// The channel reports a failure once, when it shuts: the one line and the one end below.
void handOverFailure(int error) {
  if (error == 0 || endForGoneReader(error)) return;
  const std::string line =
      std::string("sharecap: cannot write to standard output: ") + std::strerror(error) + "\n";
  std::fputs(line.c_str(), stderr);
  requestExit(2);
}

}  // namespace

void writeFrame(std::uint8_t kind, std::span<const std::uint8_t> payload) {
  handOverFailure(standardOutput().write(kind, payload));
}

void failFramed(std::string_view message) {
  const std::span bytes{reinterpret_cast<const std::uint8_t*>(message.data()), message.size()};
  handOverFailure(standardOutput().write(kFrameError, bytes, true));
  requestExit(2);
  awaitEnd();
}

}  // namespace sharecap
