#pragma once

#include <memory>
#include <optional>

#include "platform/capture_service.h"

namespace sharecap::testing {

// A capture service and a stream that do nothing: for feeding a Sharer samples directly, where the
// service should never be asked for anything (`calls` says whether it was) and a stream is needed
// only as the callbacks' argument.
class NullCaptureService final : public platform::CaptureService {
 public:
  void getShareableContent(bool, bool, platform::ContentHandler) override { ++calls; }
  std::shared_ptr<platform::Stream> makeStream(const platform::ContentFilter&,
                                               const platform::StreamConfiguration&,
                                               platform::StreamDelegate&) override {
    ++calls;
    return nullptr;
  }
  int calls = 0;
};

class NullStream final : public platform::Stream {
 public:
  std::optional<platform::Error> addStreamOutput(platform::StreamOutput&,
                                                 platform::StreamOutputType,
                                                 base::SerialQueue&) override {
    return std::nullopt;
  }
  void startCapture(platform::CompletionHandler) override {}
  void stopCapture(platform::CompletionHandler) override {}
};

}  // namespace sharecap::testing
