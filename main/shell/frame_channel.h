#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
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
// non-blocking descriptor is full. Returns false when the descriptor fails; what was written until
// then stays written.
bool writeAll(int fd, std::span<const std::uint8_t> bytes);

// Writes one frame to file descriptor 1: the header and then the payload, as two writes under
// stdoutLock, so frames from different threads never mix. The payload is not kept. Callable from
// any thread after start-up. A payload too long for the length field is a programming error: the
// process aborts without writing anything. A standard output whose reader has gone (EPIPE) ends
// the process by SIGPIPE, whatever the signal's disposition is.
void writeFrame(std::uint8_t kind, std::span<const std::uint8_t> payload);

// Writes one 'E' frame with `message` (UTF-8) and ends the process with status 2.
[[noreturn]] void failFramed(std::string_view message);

}  // namespace sharecap
