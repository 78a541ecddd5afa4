// What tests reach of the test SDK beside the system's own interfaces: the capture service that
// its ScreenCaptureKit serves, sample buffers made from the core's samples, and counters that show
// how the SDK was used. Not a header of the system's SDK.
#pragma once

#include <CoreMedia/CoreMedia.h>

#include "platform/capture_service.h"

namespace fake_sdk {

// The service behind the test SDK's ScreenCaptureKit: content queries and streams go to it. Until
// a test sets one, it is the simulated service that SHARECAP_SIM_SCENARIO chooses (the same as
// sharecap-sim's). `service` must outlive every use of the SDK.
void setService(sharecap::platform::CaptureService& service);

// A sample buffer (retained, +1) with the attachments, picture and sound of `sample`. Its sound
// is described as 32-bit floats in `sample`'s own layout unless `format` says otherwise.
CMSampleBufferRef makeSampleBuffer(const sharecap::platform::SampleBuffer& sample,
                                   const AudioStreamBasicDescription* format = nullptr);

// Replaces the sample's attachments array (retained; null for none), for a test that hands the
// backend attachments the service might send.
void setSampleAttachments(CMSampleBufferRef buffer, CFArrayRef attachments);

// While on, each screen sample also reaches the stream's screen output as a sample of each type
// that the stream has no output for (sound, when none was added, and always the microphone's), as
// a newer or misbehaving service might send them. Off by default.
void setStrayOutputTypes(bool on);

// Samples handed out under setStrayOutputTypes.
long strayOutputs();

// What the frame information of complete frames says about their changed areas
// (SCStreamFrameInfoDirtyRects), where the service tells them: the right rectangles, none at
// all, or lies that a careful reader can tell (rectangles out of the content, not finite, of a
// negative size, or values that are not rectangles), in place of the right ones. Right by
// default.
enum class DirtyRects { right, missing, lying };
void setDirtyRects(DirtyRects mode);

// The display's pixels per point that frames report, 2 by default (a Retina display captured at
// its size in points: the content is scaled by 1/2 into the picture, and the dirty rectangles
// are in the display's pixels).
void setScaleFactor(double pixelsPerPoint);

// Objects of the test SDK (content, filters, configurations, streams, sample, pixel and block
// buffers) alive now.
long liveObjects();

// Pixel buffers whose base address is locked now.
long lockedPixelBuffers();

// Calls into the test SDK made on a thread with no autorelease pool in place.
long callsWithoutPool();

}  // namespace fake_sdk
