#pragma once

#include <memory>
#include <optional>

#include "platform/capture_service.h"

namespace sharecap::testing {

// A capture service whose one display's streams start and stop at once and deliver nothing: for
// feeding a Sharer samples directly once it has started (`calls` counts what the service was
// asked, so a test can tell that the routing asks nothing).
class NullStream final : public platform::Stream {
 public:
  std::optional<platform::Error> addStreamOutput(platform::StreamOutput&,
                                                 platform::StreamOutputType,
                                                 base::SerialQueue&) override {
    return std::nullopt;
  }
  void startCapture(platform::CompletionHandler handler) override { handler(std::nullopt); }
  void stopCapture(platform::CompletionHandler handler) override { handler(std::nullopt); }
};

class NullCaptureService final : public platform::CaptureService {
 public:
  void getShareableContent(bool, bool, platform::ContentHandler handler) override {
    ++calls;
    platform::ShareableContent content;
    content.displays.push_back({1, 64, 48});
    handler(std::move(content), std::nullopt);
  }
  std::shared_ptr<platform::Stream> makeStream(const platform::ContentFilter&,
                                               const platform::StreamConfiguration&,
                                               platform::StreamDelegate&) override {
    ++calls;
    return std::make_shared<NullStream>();
  }
  int calls = 0;
};

}  // namespace sharecap::testing
