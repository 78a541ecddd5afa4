#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <span>
#include <string_view>

namespace sharecap {

inline constexpr std::uint8_t kFrameVideo = 0x56;  // 'V': one JPEG picture
inline constexpr std::uint8_t kFrameAudio = 0x41;  // 'A': 16-bit stereo PCM
inline constexpr std::uint8_t kFrameError = 0x45;  // 'E': a UTF-8 message
inline constexpr std::size_t kFrameHeaderSize = 5;

// The 5-byte header: the kind, then the payload length in big-endian order.
std::array<std::uint8_t, kFrameHeaderSize> frameHeader(std::uint8_t kind, std::uint32_t length);

// Writes all of `bytes` to `fd`, retrying short writes and EINTR, and waiting for room when a
// non-blocking descriptor is full. Returns false when the descriptor fails, with errno telling
// why; what was written until then stays written.
bool writeAll(int fd, std::span<const std::uint8_t> bytes);

// Frames on one descriptor. Each frame is written whole under one lock, so frames from different
// threads never mix. A write that fails shuts the channel for good, since after a frame cut short
// every later byte would be read as part of it; the last frame shuts it too. Once it is shut,
// nothing more is written.
class FrameChannel {
 public:
  // `lock` is held while one frame is written; it outlives the channel.
  FrameChannel(int fd, std::mutex& lock) : fd_(fd), lock_(lock) {}

  // Writes one frame, the header and then the payload, unless the channel is shut; with `last`,
  // the channel shuts after it. Returns the errno of the write that failed and shut the channel,
  // else 0 (also when nothing was written because the channel was shut already). The payload is
  // not kept. Callable from any thread. A payload too long for the length field is a programming
  // error: the process aborts without writing anything.
  int write(std::uint8_t kind, std::span<const std::uint8_t> payload, bool last = false);

 private:
  const int fd_;
  std::mutex& lock_;
  bool shut_ = false;  // guarded by lock_
};

// Writes one frame to standard output (file descriptor 1, under stdoutLock) through the process's
// one FrameChannel. Callable from any thread after start-up. A write that fails ends the process
// through the main loop (requestExit): a reader that has gone (EPIPE) by SIGPIPE, whatever the
// signal's disposition is, any other failure with status 2 and one line on standard error,
// "sharecap: cannot write to standard output: " and the reason.
void writeFrame(std::uint8_t kind, std::span<const std::uint8_t> payload);

// Writes one 'E' frame with `message` (UTF-8) as standard output's last frame and hands status 2
// to the main loop; the calling thread then waits for the end. Not for the main thread.
[[noreturn]] void failFramed(std::string_view message);

}  // namespace sharecap
