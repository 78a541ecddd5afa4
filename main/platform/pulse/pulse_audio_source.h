#pragma once

#include <memory>
#include <variant>

#include "platform/audio_source.h"

namespace sharecap::platform::pulse {

// The error domain of the sound server's errors; the code is libpulse's error number and the
// description libpulse's text for it ("Connection refused", "Connection terminated", ...).
inline constexpr std::string_view kSoundServerErrorDomain = "org.pulseaudio.Error";

// Connects to the sound server (PulseAudio, or PipeWire's pulse server) the way every libpulse
// client finds it: PULSE_SERVER, the client configuration, then the socket in the user's runtime
// folder. It never starts a server, loads no module and moves no other client's stream.
//
// The source records the default sink's monitor at the settings' rate and channel count, as 32-bit
// floats in blocks of 10 ms. While a playback stream of an excluded process (or of a descendant)
// plays on that sink, it records each other playback stream of the sink on its own and mixes them
// instead, so the excluded sound is left out; the mix is paced by the monitor, so the blocks keep
// the sink's time whatever streams come and go. Returns the server's error when there is no server
// or it refuses the connection. Call it from a thread whose signal mask the library's own thread
// may inherit.
std::variant<std::unique_ptr<AudioSource>, Error> connectSoundServer(
    const AudioSourceSettings& settings);

}  // namespace sharecap::platform::pulse
