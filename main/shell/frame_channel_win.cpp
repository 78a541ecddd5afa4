// The frame channel on Windows: the same frames, written to standard output's handle with
// WriteFile, past the C runtime's descriptor locks (the exit's flush of the text stream must not
// wait behind a write that a stalled parent blocks).
#include <windows.h>
// After windows.h.
#include <io.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <mutex>

#include "shell/frame_channel.h"
#include "shell/process.h"

namespace sharecap {

namespace {

// The errno value that says why a write failed, as the POSIX build reports it.
int errnoOf(DWORD error) {
  switch (error) {
    case ERROR_BROKEN_PIPE:
    case ERROR_NO_DATA:
      return EPIPE;
    case ERROR_DISK_FULL:
    case ERROR_HANDLE_DISK_FULL:
      return ENOSPC;
    case ERROR_INVALID_HANDLE:
      return EBADF;
    default:
      return EIO;
  }
}

}  // namespace

std::array<std::uint8_t, kFrameHeaderSize> frameHeader(std::uint8_t kind, std::uint32_t length) {
  return {kind, static_cast<std::uint8_t>(length >> 24), static_cast<std::uint8_t>(length >> 16),
          static_cast<std::uint8_t>(length >> 8), static_cast<std::uint8_t>(length)};
}

bool writeAll(int fd, std::span<const std::uint8_t> bytes) {
  const auto handle = reinterpret_cast<HANDLE>(_get_osfhandle(fd));
  while (!bytes.empty()) {
    const auto chunk = static_cast<DWORD>(std::min<std::size_t>(bytes.size(), 1 << 20));
    DWORD written = 0;
    if (!WriteFile(handle, bytes.data(), chunk, &written, nullptr)) {
      errno = errnoOf(GetLastError());
      return false;
    }
    // A pipe in the parent's non-blocking mode takes nothing while it is full: wait for room.
    if (written == 0) Sleep(1);
    bytes = bytes.subspan(written);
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
  // Once the handle fails, the payload is not written either: the stream is lost. Windows has no
  // SIGPIPE: a parent that closed its end, like any standard output that fails, ends the process
  // with status 2.
  if (writeAll(STDOUT_FILENO, header) && writeAll(STDOUT_FILENO, payload)) return;
  endProcess(2);
}

void failFramed(std::string_view message) {
  writeFrame(kFrameError, {reinterpret_cast<const std::uint8_t*>(message.data()), message.size()});
  endProcess(2);
}

}  // namespace sharecap
