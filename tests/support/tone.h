#pragma once

#include <sys/types.h>

#include <cstddef>
#include <map>
#include <span>
#include <stop_token>
#include <string>
#include <vector>

namespace sharecap::testing {

// Plays a sine of `frequency` Hz with peak `amplitude` (full scale 1.0) on both channels of the
// default sink of the server in PULSE_SERVER, for `seconds` or until `stop` is requested. The
// stream belongs to the calling process. Returns false when the server could not be reached.
bool playTone(double frequency, double amplitude, double seconds, std::stop_token stop = {});

// Listens to the monitor of the default sink of the server in PULSE_SERVER until some sound is
// heard there, for at most about `seconds`. A null sink that has been idle renders its next block
// up to two seconds later; once a player's sound is heard, the sink renders in its players' short
// blocks, so a recording started then hears it at once. False when nothing was heard.
bool waitUntilHeard(double seconds);

// Records the left channel of the default sink's monitor, as the server itself delivers it, into
// `left` until `stop` is requested (short fragments, as waitUntilHeard). A reader that a loaded
// machine holds up loses nothing: the server keeps the sound until it is read. Returns false when
// the server could not be reached or the recording failed.
bool recordMonitor(std::vector<float>& left, std::stop_token stop);

// Keeps a playback stream that is paused from its start (corked) on the default sink for
// `seconds`, as a paused player would. Returns false when the server could not be reached.
bool holdPausedStream(double seconds);

// Starts `argv` as a process that is no descendant of this one (its parent ends at once, so it is
// re-parented), with `environment` added to this process's. Returns its process id, or -1.
pid_t spawnOrphan(const std::vector<std::string>& argv,
                  const std::map<std::string, std::string>& environment);

// The peak amplitude of the `frequency` Hz component of `samples` (one channel at `rate`), by a
// Goertzel filter over all of them: a pure tone of peak A gives about A.
double toneAmplitude(std::span<const float> samples, double frequency, double rate);

// The root mean square of `samples`.
double rms(std::span<const float> samples);

// Every `step`-th sample of `interleaved` from `offset` on: one channel of interleaved sound.
std::vector<float> channel(std::span<const float> interleaved, std::size_t step,
                           std::size_t offset);

}  // namespace sharecap::testing
