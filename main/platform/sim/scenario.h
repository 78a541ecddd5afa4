#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/content.h"
#include "platform/error.h"
#include "platform/sample_buffer.h"
#include "platform/sim/test_pictures.h"

namespace sharecap::platform::sim {

// What the simulated capture service serves and how it misbehaves. Every knob has a default that
// makes a well-behaved demo desktop.
struct Scenario {
  struct Query {
    int delayMs = 0;
    bool hang = false;  // the completion handler never runs
    std::optional<Error> error;
  };
  struct StopWithError {
    std::int64_t afterFrames = 0;  // screen samples delivered before the service gives up
    Error error;
  };
  struct Audio {
    std::int64_t frames = 480;   // sample frames per block (10 ms at 48 kHz)
    std::uint32_t channels = 2;  // channels of a single interleaved buffer
    // The buffers of each block; absent for a 440 Hz tone. Two or more are planar, one is
    // interleaved with `channels`; an absent entry is a buffer without data.
    std::optional<std::vector<std::optional<std::vector<float>>>> buffers;
  };
  struct StreamKnobs {
    std::optional<Error> addScreenOutputError;
    std::optional<Error> addAudioOutputError;
    std::optional<Error> startError;
    int startDelayMs = 0;
    bool startHang = false;
    std::optional<Error> stopError;
    bool stopHang = false;
    std::optional<StopWithError> stopWithError;
    // Statuses of the screen samples in turn, repeating.
    std::vector<PictureStatus> statuses{PictureStatus::complete};
    PictureKind picture = PictureKind::square;
    Audio audio;
  };

  Query query;
  ShareableContent content;
  StreamKnobs stream;
  // When set, the service appends one JSON line per stream event (the filter and configuration of
  // each new stream, each stop) to this file, so tests can see what the program asked for.
  std::string recordPath;
};

// The built-in demo desktop: two displays, a few applications, windows that the listing keeps and
// windows that it leaves out (one of them owned by `parentPid`).
Scenario demoScenario(pid_t parentPid);

// A scenario from its JSON text, starting from the demo desktop: each key present replaces that
// part. The text "parent" as a process id stands for `parentPid`. Throws std::runtime_error with
// a readable message when the text is not a valid scenario.
Scenario parseScenario(std::string_view json, pid_t parentPid);

}  // namespace sharecap::platform::sim
