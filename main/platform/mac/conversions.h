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

// A screen sample: its readiness, its picture's status (from the frame status of the first
// attachment dictionary) and its picture when that is a 'BGRA' pixel buffer. The
// picture is read in place: the pixel buffer stays retained and locked read-only until the last
// copy of the sample is gone.
SampleBuffer screenSampleFrom(CMSampleBufferRef buffer);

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
