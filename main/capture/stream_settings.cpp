#include "capture/stream_settings.h"

#include <algorithm>
#include <cmath>

namespace sharecap::capture {

namespace {

std::int64_t evenSide(double scaled) {
  // Outside (-2^63, 2^63), or NaN, there is no integer to truncate to.
  if (!(scaled > -0x1p63 && scaled < 0x1p63)) return 2;
  const std::int64_t n = static_cast<std::int64_t>(scaled) & ~std::int64_t{1};
  return n >= 3 ? n : 2;
}

}  // namespace

OutputSize outputSize(double sourceWidth, double sourceHeight, std::int64_t maxWidth) {
  const double scale = std::min(static_cast<double>(maxWidth) / std::max(sourceWidth, 1.0), 1.0);
  return {evenSide(sourceWidth * scale), evenSide(sourceHeight * scale)};
}

std::int32_t framesPerSecond(std::int64_t fps) {
  return static_cast<std::int32_t>(std::clamp<std::int64_t>(fps, 1, 30));
}

platform::StreamConfiguration streamConfiguration(double sourceWidth, double sourceHeight,
                                                  std::int64_t fps, std::int64_t maxWidth,
                                                  bool audio) {
  const OutputSize size = outputSize(sourceWidth, sourceHeight, maxWidth);
  platform::StreamConfiguration configuration;
  configuration.width = size.width;
  configuration.height = size.height;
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
