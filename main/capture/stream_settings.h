#pragma once

#include <cstdint>

#include "platform/capture_service.h"

namespace sharecap::capture {

struct OutputSize {
  std::int64_t width = 2;
  std::int64_t height = 2;
};

// The picture size asked of the service: scaled by one factor to at most `maxWidth` wide, never
// enlarged, each side truncated, made even and at least 2. A side that does not fit a 64-bit
// integer (only a huge negative maxWidth reaches that) becomes 2 as well.
OutputSize outputSize(double sourceWidth, double sourceHeight, std::int64_t maxWidth);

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
