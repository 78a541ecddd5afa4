#pragma once

#include <cstdint>

#include "base/output_size.h"
#include "platform/capture_service.h"

namespace sharecap::capture {

// The picture size asked of the service (the rule lives in base, where a backend that learns its
// source's size only once the capture runs finds it too).
using base::OutputSize;
using base::outputSize;

// Pictures per second: `fps` held between 1 and 30.
std::int32_t framesPerSecond(std::int64_t fps);

inline constexpr std::int32_t kQueueDepth = 3;
inline constexpr std::int32_t kAudioSampleRate = 48000;
inline constexpr std::int32_t kAudioChannelCount = 2;

// The stream configuration for a source of the given size.
platform::StreamConfiguration streamConfiguration(double sourceWidth, double sourceHeight,
                                                  std::int64_t fps, std::int64_t maxWidth,
                                                  bool audio);

}  // namespace sharecap::capture
