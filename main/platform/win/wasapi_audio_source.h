#pragma once

#include <memory>
#include <string_view>
#include <variant>

#include "platform/audio_source.h"

namespace sharecap::platform::win {

// The error domain of the sound source's errors: the code is the system's HRESULT (as an unsigned
// 32-bit number) and the description the system's text for it, or the code's name.
inline constexpr std::string_view kWasapiErrorDomain = "com.microsoft.wasapi";

// Which sound the source records.
enum class WasapiEndpoint {
  // What the default render endpoint plays (loopback): the system's sound.
  renderLoopback,
  // For tests only: what the default capture endpoint records (on a real machine, a microphone).
  // Under wine, whose loopback does not work, a capture endpoint whose sound server source is a
  // sink's monitor gives that sink's sound.
  defaultCapture,
};

// The environment variable that picks defaultCapture for tests: SHARECAP_TEST_SOUND_ENDPOINT set
// to "capture". Any other value, or none, is renderLoopback; nothing else ever picks the capture
// endpoint.
inline constexpr const char* kTestEndpointVariable = "SHARECAP_TEST_SOUND_ENDPOINT";
WasapiEndpoint endpointFromEnvironment();

// Opens the Windows audio engine's stream (WASAPI, shared mode) and returns a source that delivers
// it as interleaved 32-bit floats at the settings' rate and channel count, in blocks of 10 ms.
//
// Render loopback: on Windows 10 build 20348 and later, with an excluded process, the sound of
// every process except that process and its descendants (process loopback; only the first
// excluded process counts, and the program names one, its parent); elsewhere, or when that
// activation fails, all of the default render endpoint's sound, the excluded processes' included.
// A silent stream of our own keeps the endpoint running, so that silence comes as blocks too.
// The engine converts to the settings' format where it can; else the source converts the mix
// format itself.
//
// Returns the system's error when there is no endpoint or no stream can be opened. A stream that
// fails later (the endpoint removed, the audio service stopped) ends the source with the error.
std::variant<std::unique_ptr<AudioSource>, Error> connectWasapi(const AudioSourceSettings& settings,
                                                                WasapiEndpoint endpoint);

// connectWasapi with the endpoint that endpointFromEnvironment() picks: an AudioSourceFactory.
std::variant<std::unique_ptr<AudioSource>, Error> connectSystemSound(
    const AudioSourceSettings& settings);

}  // namespace sharecap::platform::win
