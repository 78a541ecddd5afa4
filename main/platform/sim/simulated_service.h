#pragma once

#include <memory>

#include "platform/capture_service.h"
#include "platform/sim/scenario.h"

namespace sharecap::platform::sim {

// A capture service that serves a scenario instead of a real desktop: content queries answered
// after the scenario's delay (or never), and streams that paint the scenario's test pictures at
// the configured size and pace, recycle their pictures through a pool of queueDepth surfaces,
// deliver the scenario's frame statuses and audio, and fail where the scenario says.
class SimulatedService final : public CaptureService {
 public:
  explicit SimulatedService(Scenario scenario);

  void getShareableContent(bool excludingDesktopWindows, bool onScreenWindowsOnly,
                           ContentHandler handler) override;
  std::shared_ptr<Stream> makeStream(const ContentFilter& filter,
                                     const StreamConfiguration& configuration,
                                     StreamDelegate& delegate) override;

 private:
  std::shared_ptr<const Scenario> scenario_;
};

// Where the test picture's white square stands in frame `index`: a row band in the middle, moving
// 7 pixels right per frame and wrapping.
PixelRect testPictureSquare(std::int32_t width, std::int32_t height, std::int64_t index);

// Paints frame `index` of the test picture into a BGRA surface of the given geometry: a colour
// gradient with a square that moves a little every frame, so consecutive pictures always differ.
// `previous` is the index last painted into the same memory, or -1 when it holds nothing yet.
void paintTestPicture(std::uint8_t* pixels, std::int32_t width, std::int32_t height,
                      std::size_t bytesPerRow, std::int64_t index, std::int64_t previous);

}  // namespace sharecap::platform::sim
