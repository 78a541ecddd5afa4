// ScreenCaptureKit's values in the boundary's types, on the test SDK: pictures read in place,
// frame statuses, sound buffers, errors.
#include "platform/mac/conversions.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "capture/audio_frames.h"
#include "fake_sdk/world.h"

namespace sharecap::platform::mac {
namespace {

// A sample buffer of the test SDK holding `sample`, released at the end of the test.
struct SdkSample {
  explicit SdkSample(const SampleBuffer& sample,
                     const AudioStreamBasicDescription* format = nullptr)
      : buffer(fake_sdk::makeSampleBuffer(sample, format)) {}
  ~SdkSample() { CFRelease(buffer); }
  CMSampleBufferRef buffer;
};

SampleBuffer pictureSample(std::int32_t width, std::int32_t height, std::size_t bytesPerRow,
                           std::vector<std::uint8_t>& pixels) {
  pixels.assign(bytesPerRow * static_cast<std::size_t>(height), 0);
  for (std::size_t i = 0; i < pixels.size(); ++i) pixels[i] = static_cast<std::uint8_t>(i * 7);
  SampleBuffer sample;
  PictureInfo info;
  info.status = PictureStatus::complete;
  sample.setPictureInfo(std::move(info));
  sample.setImageBuffer(PixelBuffer(width, height, bytesPerRow, pixels.data(), nullptr));
  return sample;
}

TEST(MacConversions, PicturesOfAnyRowPaddingAreReadInPlaceWhileLocked) {
  const long objectsBefore = fake_sdk::liveObjects();
  const struct {
    std::int32_t width, height;
    std::size_t bytesPerRow;
  } cases[] = {{1, 1, 4}, {3, 1, 16}, {5, 3, 20}, {7, 5, 64}, {641, 359, 2624}};
  for (const auto& c : cases) {
    @autoreleasepool {
      std::vector<std::uint8_t> pixels;
      std::optional<SampleBuffer> converted;
      {
        SdkSample sdk(pictureSample(c.width, c.height, c.bytesPerRow, pixels));
        converted = screenSampleFrom(sdk.buffer);
      }
      // The service's own sample is gone; the picture keeps its pixel buffer, locked.
      const PixelBuffer* picture = converted->imageBuffer();
      ASSERT_NE(picture, nullptr) << c.width;
      EXPECT_EQ(picture->width(), c.width);
      EXPECT_EQ(picture->height(), c.height);
      EXPECT_EQ(picture->bytesPerRow(), c.bytesPerRow);
      EXPECT_EQ(picture->baseAddress(), pixels.data());
      EXPECT_EQ(picture->pixelFormat(), kPixelFormat32BGRA);
      EXPECT_EQ(fake_sdk::lockedPixelBuffers(), 1);
      converted.reset();
      EXPECT_EQ(fake_sdk::lockedPixelBuffers(), 0);
    }
  }
  EXPECT_EQ(fake_sdk::liveObjects(), objectsBefore);
}

// The frame status of the first attachment dictionary, a number of an integer type, becomes the
// picture's status; everything else holds no picture.
TEST(MacConversions, FrameStatusesBecomeThePicturesStatus) {
  @autoreleasepool {
    NSString* key = SCStreamFrameInfoStatus;
    const struct {
      NSArray* attachments;
      PictureStatus status;
    } cases[] = {
        {@[
           @{key : @(SCFrameStatusComplete)}
         ],
         PictureStatus::complete},
        {@[
           @{key : @(SCFrameStatusIdle)}
         ],
         PictureStatus::idle},
        {@[
           @{key : @(SCFrameStatusBlank)}
         ],
         PictureStatus::none},
        {@[
           @{key : @(SCFrameStatusSuspended)}
         ],
         PictureStatus::none},
        {@[
           @{key : @(SCFrameStatusStarted)}
         ],
         PictureStatus::none},
        {@[
           @{key : @(SCFrameStatusStopped)}
         ],
         PictureStatus::none},
        {@[
           @{key : @(-1)}
         ],
         PictureStatus::none},
        {@[
           @{key : @0.0}
         ],
         PictureStatus::none},
        {@[ @{key : @"0"} ], PictureStatus::none},
        {@[ @{},
            @{key : @(SCFrameStatusComplete)} ],
         PictureStatus::none},
        {@[ @"not a dictionary" ], PictureStatus::none},
        {@[], PictureStatus::none},
        {nil, PictureStatus::none},
    };
    for (const auto& c : cases) {
      SdkSample sdk{SampleBuffer{}};
      fake_sdk::setSampleAttachments(sdk.buffer, (CFArrayRef)c.attachments);
      const SampleBuffer converted = screenSampleFrom(sdk.buffer);
      EXPECT_EQ(converted.pictureInfo().status, c.status)
          << [[c.attachments description] UTF8String];
      EXPECT_EQ(converted.imageBuffer(), nullptr);
    }
  }
}

TEST(MacConversions, PlanarFloatsBecomeTheSoundFramesPayload) {
  const std::vector<float> left{0.5f, -0.5f};
  const std::vector<float> right{1.0f, -1.0f};
  SampleBuffer sample;
  sample.setAudio(2, {{1, 8, left.data()}, {1, 8, right.data()}}, nullptr);
  @autoreleasepool {
    SdkSample sdk(sample);
    const SampleBuffer converted = audioSampleFrom(sdk.buffer);
    std::vector<std::uint8_t> payload;
    ASSERT_TRUE(capture::makePcm(converted, payload));
    EXPECT_EQ(payload, (std::vector<std::uint8_t>{0xFF, 0x3F, 0xFF, 0x7F, 0x01, 0xC0, 0x01, 0x80}));
  }
}

TEST(MacConversions, SoundOfAnotherFormatIsRefused) {
  const std::vector<float> samples{0.25f, 0.25f};
  SampleBuffer sample;
  sample.setAudio(1, {{2, 8, samples.data()}}, nullptr);
  AudioStreamBasicDescription integers{48000,
                                       kAudioFormatLinearPCM,
                                       kAudioFormatFlagIsSignedInteger | kAudioFormatFlagIsPacked,
                                       4,
                                       1,
                                       4,
                                       2,
                                       16,
                                       0};
  AudioStreamBasicDescription bigEndian = integers;
  bigEndian.mFormatFlags = kAudioFormatFlagIsFloat | kAudioFormatFlagIsBigEndian;
  bigEndian.mBitsPerChannel = 32;
  for (const auto* format : {&integers, &bigEndian}) {
    @autoreleasepool {
      SdkSample sdk(sample, format);
      const SampleBuffer converted = audioSampleFrom(sdk.buffer);
      AudioBufferList list;
      std::shared_ptr<const void> block;
      EXPECT_EQ(converted.getAudioBufferList(list, block), kUnsupportedAudioFormat);
      std::vector<std::uint8_t> payload;
      EXPECT_FALSE(capture::makePcm(converted, payload));
    }
  }
}

TEST(MacConversions, SoundBuffersStayHeldUntilTheLastCopyIsGone) {
  const long objectsBefore = fake_sdk::liveObjects();
  auto samples = std::make_shared<std::vector<float>>(std::vector<float>{0.5f, 0.5f});
  std::weak_ptr<std::vector<float>> watch = samples;
  std::optional<SampleBuffer> converted;
  @autoreleasepool {
    SampleBuffer sample;
    sample.setAudio(1, {{2, 8, samples->data()}}, samples);
    samples.reset();
    SdkSample sdk(sample);
    sample = SampleBuffer{};
    converted = audioSampleFrom(sdk.buffer);
  }
  EXPECT_FALSE(watch.expired());
  std::vector<std::uint8_t> payload;
  ASSERT_TRUE(capture::makePcm(*converted, payload));
  EXPECT_EQ(payload, (std::vector<std::uint8_t>{0xFF, 0x3F, 0xFF, 0x3F}));
  converted.reset();
  EXPECT_TRUE(watch.expired());
  EXPECT_EQ(fake_sdk::liveObjects(), objectsBefore);
}

// Domain, code and description stay; only the stream-error domain's user-declined code, not the
// code in another domain nor another code of the domain, is a refused permission.
TEST(MacConversions, ErrorsKeepDomainCodeAndDescription) {
  @autoreleasepool {
    const struct {
      NSString* domain;
      NSInteger code;
      NSString* description;
      bool permission;
    } cases[] = {
        {SCStreamErrorDomain, SCStreamErrorUserDeclined, @"The user declined.", true},
        {SCStreamErrorDomain, -3802, @"Failed to start.", false},
        {@"NSOSStatusErrorDomain", -3801, @"Ahi: è così", false},
        {SCStreamErrorDomain, -3801, nil, true},
    };
    for (const auto& c : cases) {
      NSDictionary* info =
          c.description != nil ? @{NSLocalizedDescriptionKey : c.description} : @{};
      const Error error = errorFrom([NSError errorWithDomain:c.domain code:c.code userInfo:info]);
      EXPECT_EQ(error.domain, std::string([c.domain UTF8String]));
      EXPECT_EQ(error.code, c.code);
      if (c.description != nil) {
        EXPECT_EQ(error.localizedDescription, std::string([c.description UTF8String]));
      }
      EXPECT_EQ(isPermissionError(error), c.permission) << error.domain << " " << error.code;
    }
  }
}

TEST(MacConversions, OnlyScreenAndSoundAreOutputTypesOfTheProgram) {
  EXPECT_EQ(outputTypeFrom(SCStreamOutputTypeScreen), StreamOutputType::screen);
  EXPECT_EQ(outputTypeFrom(static_cast<SCStreamOutputType>(1)), StreamOutputType::audio);
  for (const NSInteger other : {2, 3, -1}) {
    EXPECT_EQ(outputTypeFrom(static_cast<SCStreamOutputType>(other)), std::nullopt) << other;
  }
}

}  // namespace
}  // namespace sharecap::platform::mac
