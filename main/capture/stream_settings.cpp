/*
 * Turns a source's size and the caller's limits into the configuration that a capture stream is
 * started with. The frame rate is bounded here, while the picture size comes from outputSize().
 */
#include "capture/stream_settings.h"

#include <algorithm>
#include <cmath>

namespace sharecap::capture {

std::int32_t framesPerSecond(std::int64_t fps) {
  // Clamped while still 64 bits wide, so a huge value cannot wrap in the cast: 0 gives 1 and 60
  // gives 30.
  return static_cast<std::int32_t>(std::clamp<std::int64_t>(fps, 1, 30));
}

platform::StreamConfiguration streamConfiguration(double sourceWidth, double sourceHeight,
                                                  std::int64_t fps, std::int64_t maxWidth,
                                                  bool audio) {
  const OutputSize size = outputSize(sourceWidth, sourceHeight, maxWidth);
  platform::StreamConfiguration configuration;
  configuration.width = size.width;
  configuration.height = size.height;
  configuration.maxWidth = maxWidth;
  // A fraction of a second: 15 pictures per second give 1/15.
  configuration.minimumFrameInterval = {1, framesPerSecond(fps)};
  configuration.pixelFormat = platform::kPixelFormat32BGRA;
  configuration.showsCursor = true;
  configuration.queueDepth = kQueueDepth;
  if (audio) {
    configuration.capturesAudio = true;
    configuration.sampleRate = kAudioSampleRate;
    configuration.channelCount = kAudioChannelCount;
  }
  return configuration;
}

}  // namespace sharecap::capture
