// The SDK's values that the backend relies on. On macOS this checks the system's own SDK; on
// Linux it checks that the test SDK declares the same.
#import <Foundation/Foundation.h>
#import <ScreenCaptureKit/ScreenCaptureKit.h>

#include <CoreGraphics/CoreGraphics.h>
#include <CoreMedia/CoreMedia.h>
#include <CoreVideo/CoreVideo.h>
#include <gtest/gtest.h>

#include <Availability.h>

#include <cstddef>
#include <string>

#include "platform/mac/conversions.h"
#include "platform/sample_buffer.h"

namespace sharecap::platform::mac {
namespace {

TEST(MacSdkValues, EnumeratorsAndTheErrorDomain) {
  EXPECT_EQ(SCStreamErrorUserDeclined, -3801);
  EXPECT_EQ(std::string([SCStreamErrorDomain UTF8String]),
            "com.apple.ScreenCaptureKit.SCStreamErrorDomain");
  EXPECT_EQ(SCFrameStatusComplete, 0);
  EXPECT_EQ(SCFrameStatusIdle, 1);
  EXPECT_EQ(SCFrameStatusBlank, 2);
  EXPECT_EQ(SCFrameStatusSuspended, 3);
  EXPECT_EQ(SCFrameStatusStarted, 4);
  EXPECT_EQ(SCFrameStatusStopped, 5);
  EXPECT_EQ(static_cast<NSInteger>(SCStreamOutputTypeScreen), 0);
  if (@available(macOS 13.0, *)) {
    EXPECT_EQ(static_cast<NSInteger>(SCStreamOutputTypeAudio), 1);
  }
#if __MAC_OS_X_VERSION_MAX_ALLOWED >= 150000
  if (@available(macOS 15.0, *)) {
    EXPECT_EQ(static_cast<NSInteger>(SCStreamOutputTypeMicrophone), 2);
  }
#endif
  EXPECT_GT([SCStreamFrameInfoStatus length], 0u);
}

// The codes that a stream's errors carry: -3801 to -3817 since 12.3, -3817 being the user
// stopping the share from the system's menu; -3818 and -3819 since 13.0.
TEST(MacSdkValues, StreamErrorCodes) {
  const SCStreamErrorCode codes[] = {
      SCStreamErrorUserDeclined,
      SCStreamErrorFailedToStart,
      SCStreamErrorMissingEntitlements,
      SCStreamErrorFailedApplicationConnectionInvalid,
      SCStreamErrorFailedApplicationConnectionInterrupted,
      SCStreamErrorFailedNoMatchingApplicationContext,
      SCStreamErrorAttemptToStartStreamState,
      SCStreamErrorAttemptToStopStreamState,
      SCStreamErrorAttemptToUpdateFilterState,
      SCStreamErrorAttemptToConfigState,
      SCStreamErrorInternalError,
      SCStreamErrorInvalidParameter,
      SCStreamErrorNoWindowList,
      SCStreamErrorNoDisplayList,
      SCStreamErrorNoCaptureSource,
      SCStreamErrorRemovingStream,
      SCStreamErrorUserStopped,
  };
  NSInteger expected = -3801;
  for (const SCStreamErrorCode code : codes) EXPECT_EQ(code, expected--);
  if (@available(macOS 13.0, *)) {
    EXPECT_EQ(SCStreamErrorFailedToStartAudioCapture, -3818);
    EXPECT_EQ(SCStreamErrorFailedToStopAudioCapture, -3819);
  }
}

TEST(MacSdkValues, PixelAndSoundLayouts) {
  EXPECT_EQ(static_cast<std::uint32_t>(kCVPixelFormatType_32BGRA), kPixelFormat32BGRA);
  EXPECT_EQ(kCMSampleBufferFlag_AudioBufferList_Assure16ByteAlignment, 1u);
  EXPECT_EQ(offsetof(::AudioBufferList, mBuffers), 8u);
  EXPECT_EQ(sizeof(::AudioBuffer), 16u);
  EXPECT_EQ(offsetof(::AudioBuffer, mData), 8u);
  EXPECT_EQ(static_cast<std::uint32_t>(kAudioFormatLinearPCM), 0x6C70636Du);
  EXPECT_EQ(static_cast<std::uint32_t>(kAudioFormatFlagIsFloat), 1u);
  EXPECT_EQ(static_cast<std::uint32_t>(kAudioFormatFlagIsNonInterleaved), 32u);
}

// The frame information that a complete frame's changed areas are read from: its keys, a
// rectangle's dictionary representation and a rectangle in an NSValue, as the system makes them.
TEST(MacSdkValues, FrameInformationOfChangedAreas) {
  @autoreleasepool {
    for (NSString* key : {SCStreamFrameInfoDirtyRects, SCStreamFrameInfoContentRect,
                          SCStreamFrameInfoContentScale, SCStreamFrameInfoScaleFactor}) {
      EXPECT_GT([key length], 0u);
    }
    CFDictionaryRef content = CGRectCreateDictionaryRepresentation(CGRectMake(0, 5, 50, 20));
    const CGRect dirty = CGRectMake(20, 10, 10, 8);
    NSDictionary* info = @{
      SCStreamFrameInfoContentRect : (id)content,
      SCStreamFrameInfoScaleFactor : @2.0,
      SCStreamFrameInfoContentScale : @1.0,
      SCStreamFrameInfoDirtyRects : @[ [NSValue valueWithBytes:&dirty objCType:@encode(CGRect)] ]
    };
    CFRelease(content);
    const auto areas = changedAreasFrom(info, 100, 50);
    ASSERT_TRUE(areas.has_value());
    ASSERT_EQ(areas->size(), 1u);
    // Two pixels per point place the content at row 10; its own pixels land one to one.
    EXPECT_EQ((*areas)[0].x, 20);
    EXPECT_EQ((*areas)[0].y, 20);
    EXPECT_EQ((*areas)[0].width, 10);
    EXPECT_EQ((*areas)[0].height, 8);
  }
}

TEST(MacSdkValues, ConfigurationsHoldWhatTheProgramSets) {
  @autoreleasepool {
    StreamConfiguration wanted;
    wanted.width = 640;
    wanted.height = 358;
    wanted.minimumFrameInterval = {1, 30};
    wanted.queueDepth = 3;
    wanted.capturesAudio = true;
    SCStreamConfiguration* made = configurationFor(wanted);
    EXPECT_EQ([made width], 640u);
    EXPECT_EQ([made height], 358u);
    EXPECT_EQ([made minimumFrameInterval].value, 1);
    EXPECT_EQ([made minimumFrameInterval].timescale, 30);
    EXPECT_EQ([made pixelFormat], kCVPixelFormatType_32BGRA);
    EXPECT_TRUE([made showsCursor]);
    EXPECT_EQ([made queueDepth], 3);
    if (@available(macOS 13.0, *)) {
      EXPECT_TRUE([made capturesAudio]);
      EXPECT_EQ([made sampleRate], 48000);
      EXPECT_EQ([made channelCount], 2);
    }
  }
}

}  // namespace
}  // namespace sharecap::platform::mac
