#pragma once

// A scripted stand-in for the system's GPU capture paths: each path either refuses (its error)
// or opens sessions that serve a script of frames, one step per acquire(), shaped as that path
// gives them. Counts what it was asked, so that tests see opens, and frames given back.

#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <vector>

#include "platform/win/gpu_capture.h"
#include "platform/win/win_error.h"

namespace sharecap::testing {

using platform::win::Acquired;
using platform::win::GpuFrame;

// One step of a session: a frame (texture, content size, pitch, dirty areas), nothing new, lost,
// or an error.
struct FakeStep {
  Acquired result = Acquired::frame;
  std::optional<platform::Error> error;
  std::int32_t width = 0;
  std::int32_t height = 0;
  std::int32_t contentWidth = 0;
  std::int32_t contentHeight = 0;
  std::size_t rowPitch = 0;
  std::uint32_t colour = 0;  // every pixel's BGRA as one little-endian number
  std::optional<std::vector<base::PixelRect>> dirty;
};

// A frame as Windows.Graphics.Capture gives it: the pool's texture, the content in its top-left
// corner, rows padded, no dirty areas.
inline FakeStep graphicsCaptureFrame(std::int32_t width, std::int32_t height,
                                     std::int32_t contentWidth, std::int32_t contentHeight,
                                     std::uint32_t colour) {
  return {Acquired::frame,
          std::nullopt,
          width,
          height,
          contentWidth,
          contentHeight,
          static_cast<std::size_t>(width) * 4 + 64,
          colour,
          std::nullopt};
}

// A frame as desktop duplication gives it: the whole desktop, its dirty and moved rectangles.
inline FakeStep duplicationFrame(std::int32_t width, std::int32_t height, std::uint32_t colour,
                                 std::vector<base::PixelRect> dirty) {
  return {Acquired::frame,
          std::nullopt,
          width,
          height,
          width,
          height,
          static_cast<std::size_t>(width) * 4,
          colour,
          std::move(dirty)};
}

inline FakeStep step(Acquired result) {
  FakeStep s;
  s.result = result;
  return s;
}

struct FakeCounts {
  int opens = 0;
  int acquired = 0;  // frames handed out
  int released = 0;  // frames given back
};

class FakeSession final : public platform::win::GpuSession {
 public:
  FakeSession(std::shared_ptr<std::deque<FakeStep>> script, std::shared_ptr<FakeCounts> counts,
              bool cursor)
      : script_(std::move(script)), counts_(std::move(counts)), cursor_(cursor) {}

  std::variant<Acquired, platform::Error> acquire(GpuFrame& frame) override {
    if (script_->empty()) return Acquired::none;
    FakeStep s = script_->front();
    script_->pop_front();
    if (s.error) return *s.error;
    if (s.result != Acquired::frame) return s.result;
    pixels_.assign(s.rowPitch * static_cast<std::size_t>(s.height), 0xEE);  // the padding
    for (std::int32_t y = 0; y < s.height; ++y) {
      for (std::int32_t x = 0; x < s.width; ++x) {
        auto* p = pixels_.data() + static_cast<std::size_t>(y) * s.rowPitch +
                  static_cast<std::size_t>(x) * 4;
        for (int b = 0; b < 4; ++b) p[b] = static_cast<std::uint8_t>(s.colour >> (8 * b));
      }
    }
    frame = GpuFrame{pixels_.data(), s.rowPitch,      s.width, s.height,
                     s.contentWidth, s.contentHeight, s.dirty};
    ++counts_->acquired;
    return Acquired::frame;
  }
  void release() override { ++counts_->released; }
  bool drawsCursor() const override { return cursor_; }

 private:
  std::shared_ptr<std::deque<FakeStep>> script_;
  std::shared_ptr<FakeCounts> counts_;
  bool cursor_;
  std::vector<std::uint8_t> pixels_;
};

// One path: refused with `refusal`, or sessions that share one script.
struct FakePath {
  std::optional<platform::Error> refusal;
  std::shared_ptr<std::deque<FakeStep>> script = std::make_shared<std::deque<FakeStep>>();
  std::shared_ptr<FakeCounts> counts = std::make_shared<FakeCounts>();

  platform::win::GpuOpened open(bool cursor) {
    ++counts->opens;
    if (refusal) return *refusal;
    return std::make_unique<FakeSession>(script, counts, cursor);
  }
};

class FakeGpuCapture final : public platform::win::GpuCapture {
 public:
  platform::win::GpuOpened openGraphicsCapture(const platform::win::GpuTarget& target,
                                               bool) override {
    targets.push_back(target);
    return graphicsCapture.open(true);
  }
  platform::win::GpuOpened openDuplication(const platform::win::GpuTarget& target) override {
    targets.push_back(target);
    return duplication.open(false);
  }

  FakePath graphicsCapture;
  FakePath duplication;
  std::vector<platform::win::GpuTarget> targets;
};

inline platform::Error refused(const char* what) {
  return platform::win::makeError(platform::win::ErrorCode::notSupported, what);
}

}  // namespace sharecap::testing
