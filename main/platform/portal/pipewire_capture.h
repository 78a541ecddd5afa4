#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <variant>
#include <vector>

#include "platform/error.h"
#include "platform/portal/picture_copy.h"
#include "platform/sample_buffer.h"

namespace sharecap::platform::portal {

// What a PipeWire screen-cast stream reports. Both run on the stream's own thread and must return
// quickly.
struct PictureCallbacks {
  // A new complete picture. Borrowed for the call, unless it comes with `keep`: then the buffer
  // goes back to the compositor only once the last copy of `keep` is dropped (on any thread), and
  // its pixels stay readable until then, also after the stream changed its format or ended.
  // `changed` holds the areas (in the picture's
  // pixels) that changed since the picture handed over before, the damage of every buffer passed
  // over in between gathered in; absent when one of those buffers did not say or was skipped.
  std::function<void(const SourcePicture& picture,
                     const std::optional<std::vector<PixelRect>>& changed)>
      picture;
  // The stream broke (the compositor or PipeWire went away, or the cast ended); called once, and
  // nothing is reported after it.
  std::function<void(const Error& error)> failed;
};

// The consumer side of one PipeWire video stream: it connects to the node that a screen cast
// names, accepts 32-bit BGRx, BGRA, RGBx or RGBA pictures in shared-memory buffers (MemFd or
// MemPtr), asks the producer for at most `maxFramesPerSecond` pictures a second, and hands the new
// buffers to `picture` at no more than that rate, whatever the producer sends: a buffer that comes
// before its slot waits until then, or is replaced by a newer one (what changed in it gathered
// into what that one reports), so that the newest picture is always handed over. MemFd buffers are
// mapped by this class itself, so that their pictures can be lent beyond the call while enough
// buffers are left to the producer. PipeWire sends a buffer only when the screen changed. The
// stream runs on a thread of its own, started with the caller's signal mask.
class PipeWireCapture {
 public:
  // Connects through `fd`, the PipeWire remote that the portal opened (owned from here on, closed
  // also on failure).
  static std::variant<std::unique_ptr<PipeWireCapture>, Error> start(
      int fd, std::uint32_t nodeId, std::int32_t maxFramesPerSecond, PictureCallbacks callbacks);
  // Disconnects and ends the thread; once it returns, no callback runs. Must not run on the
  // stream's own thread (inside a callback).
  ~PipeWireCapture();
  PipeWireCapture(const PipeWireCapture&) = delete;
  PipeWireCapture& operator=(const PipeWireCapture&) = delete;

  struct Impl;

 private:
  explicit PipeWireCapture(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace sharecap::platform::portal
