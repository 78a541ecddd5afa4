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
#include <cstring>
#include <limits>
#include <mutex>
#include <string>

#include "shell/frame_channel.h"
#include "shell/lifecycle.h"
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

int FrameChannel::write(std::uint8_t kind, std::span<const std::uint8_t> payload, bool last) {
  if (payload.size() > std::numeric_limits<std::uint32_t>::max()) {
    std::fputs("sharecap: frame payload too long\n", stderr);
    std::abort();
  }
  const auto header = frameHeader(kind, static_cast<std::uint32_t>(payload.size()));
  std::lock_guard lock(lock_);
  if (shut_) return 0;
  // Once the handle fails, the payload is not written either: the stream is lost.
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

// The channel reports a failure once, when it shuts: the one line and the one end below. Windows
// has no SIGPIPE, so a parent that closed its end (EPIPE) is one more failed write.
void handOverFailure(int error) {
  if (error == 0) return;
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
