#pragma once

#include <sys/types.h>

#include <functional>
#include <memory>
#include <optional>
#include <variant>
#include <vector>

#include "platform/error.h"
#include "platform/sample_buffer.h"

namespace sharecap::platform {

// What a stream asks of a source of system sound.
struct AudioSourceSettings {
  std::int32_t sampleRate = 48000;
  std::int32_t channelCount = 2;
  // Processes whose sound is left out, together with their descendants (also ones that start
  // playing after the start).
  std::vector<pid_t> excludedProcesses;
};

// System sound for a stream whose pictures come from elsewhere (X11, a portal). Blocks are audio
// SampleBuffers of interleaved 32-bit float samples at the settings' rate and channel count, lent
// from a bounded pool: a consumer that holds them all loses sound, never grows memory.
class AudioSource {
 public:
  virtual ~AudioSource() = default;  // stops first, as stop() does

  // Starts delivering. `deliver` gets each block, in time order, on a thread of the source's own;
  // it must not block for long. `failed` runs at most once, when the source stops by itself (the
  // sound server went away); nothing is delivered after it. Returns the error when it cannot start.
  virtual std::optional<Error> start(
      std::function<void(std::shared_ptr<const SampleBuffer>)> deliver,
      std::function<void(const Error&)> failed) = 0;

  // Stops delivering. When it returns, neither callback runs again. Safe to call more than once.
  virtual void stop() = 0;
};

// Connects to the sound server: a source, or the server's error (no server, refused).
using AudioSourceFactory = std::function<std::variant<std::unique_ptr<AudioSource>, Error>(
    const AudioSourceSettings& settings)>;

}  // namespace sharecap::platform
