// The frame channel's writes on Windows: standard output's handle written with WriteFile, past
// the C runtime's descriptor locks (the exit's flush of the text stream must not wait behind a
// write that a stalled parent blocks).
#include <windows.h>
// After windows.h.
#include <io.h>

#include <algorithm>
#include <cerrno>

#include "shell/frame_channel.h"
#include "shell/frame_write.h"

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

// Windows has no SIGPIPE, so a parent that closed its end (EPIPE) is one more failed write.
bool endForGoneReader(int) { return false; }

}  // namespace sharecap
