// ScreenCaptureKit's values in the boundary's types, and the boundary's requests in
// ScreenCaptureKit's. Objective-C++ only; each function expects an autorelease pool in place.
#pragma once

#include <CoreMedia/CoreMedia.h>
#import <Foundation/Foundation.h>
#import <ScreenCaptureKit/ScreenCaptureKit.h>

#include <memory>

#include "platform/capture_service.h"

namespace sharecap::platform::mac {

// The domain of the errors that this backend reports itself (never a refused permission).
inline constexpr std::string_view kBackendErrorDomain = "net.sharecap.ScreenCaptureKit";
// The status of a sound sample that does not hold 32-bit floats: the core drops it.
inline constexpr int kUnsupportedAudioFormat = 0x666D743F;  // 'fmt?'
// Sound blocks that the program may hold at once before new sound is dropped: 320 ms at the 10 ms
// the service delivers.
inline constexpr int kAudioBlocksInFlight = 32;

Display displayFrom(SCDisplay* display);
RunningApplication applicationFrom(SCRunningApplication* application);
Window windowFrom(SCWindow* window);
// Every display, window and application, in the snapshot's order.
ShareableContent contentFrom(SCShareableContent* content);
// Domain, code and localized description, unchanged (a missing text is empty); the stream-error
// domain's user-declined code, and only it, is a refused permission.
Error errorFrom(NSError* error);

// Numbers the complete frames of one stream under the change-tracking contract
// (platform/sample_buffer.h): each complete frame gets the next number, and its changed areas,
// which ScreenCaptureKit counts from the frame it delivered just before, stand only when that
// frame was a complete one too (so numbered one less). After an idle, blank or otherwise
// incomplete frame they are unknown. Used by one queue at a time.
class FrameNumbering {
 public:
  void number(PictureInfo& info);

 private:
  std::uint64_t last_ = 0;
  bool previousComplete_ = false;
};

// What the frame information of a complete frame says changed since the frame before it, in the
// pixels of its `width` x `height` picture: the dirty rectangles, in the captured content's own
// pixels, mapped through the content's placement in the picture (its content rectangle, in
// points of the picture, the display's pixels per point and the content's scale), grown by the
// reach of the system's scaling filter and clipped to the picture. Unknown (none) when the frame
// names no dirty rectangle, lacks any part of the placement, or says something that cannot hold:
// a rectangle that is not a CGRect, not finite, of a negative size or reaching out of the
// content, or a placement that the picture cannot hold.
std::optional<std::vector<PixelRect>> changedAreasFrom(NSDictionary* frameInfo, std::int32_t width,
                                                       std::int32_t height);

// A screen sample: its readiness, its picture's status (from the frame status of the first
// attachment dictionary), its picture when that is a 'BGRA' pixel buffer, and for a complete
// picture its changed areas and number from `numbering`. The picture is read in place: the pixel
// buffer stays retained and locked read-only until the last copy of the sample is gone.
SampleBuffer screenSampleFrom(CMSampleBufferRef buffer, FrameNumbering& numbering);

// A sound sample: its sample count and its buffers, read in place from the block buffer, which
// stays retained (together with `heldWith`) until the last copy of the sample is gone. A sample
// whose format is not 32-bit float in host byte order gets the status kUnsupportedAudioFormat;
// one whose buffers cannot be had gets the service's status.
SampleBuffer audioSampleFrom(CMSampleBufferRef buffer, std::shared_ptr<const void> heldWith = {});

// The boundary's output type of a sample the service delivers; none for a type that the program
// never adds (a microphone's, or whatever a newer system brings).
std::optional<StreamOutputType> outputTypeFrom(SCStreamOutputType type);

// Autoreleased. The properties the program sets, in its order; sound only when it is captured
// (macOS 13 and later).
SCStreamConfiguration* configurationFor(const StreamConfiguration& configuration);

// Autoreleased; nil when `snapshot` lacks the window or display. The filter's applications and
// windows are the snapshot's own objects with the same process ids and window ids.
SCContentFilter* filterFor(const ContentFilter& filter, SCShareableContent* snapshot);

}  // namespace sharecap::platform::mac
