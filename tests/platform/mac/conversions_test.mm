// ScreenCaptureKit's values in the boundary's types, on the test SDK: pictures read in place,
// frame statuses, sound buffers, errors.
#include "platform/mac/conversions.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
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
        FrameNumbering numbering;
        converted = screenSampleFrom(sdk.buffer, numbering);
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
      FrameNumbering numbering;
      const SampleBuffer converted = screenSampleFrom(sdk.buffer, numbering);
      EXPECT_EQ(converted.pictureInfo().status, c.status)
          << [[c.attachments description] UTF8String];
      EXPECT_EQ(converted.imageBuffer(), nullptr);
    }
  }
}

NSValue* rectValue(CGFloat x, CGFloat y, CGFloat width, CGFloat height) {
  const CGRect rect = CGRectMake(x, y, width, height);
  return [NSValue valueWithBytes:&rect objCType:@encode(CGRect)];
}

// Frame information with the content placed at `points` in a picture of `pixelsPerPoint` pixels
// per point, scaled by `scale` from its own pixels; no key for a value of 0 or nil.
NSDictionary* frameInfo(CGRect points, double pixelsPerPoint, double scale, NSArray* dirty) {
  NSMutableDictionary* info = [NSMutableDictionary dictionary];
  if (points.size.width > 0) {
    CFDictionaryRef rect = CGRectCreateDictionaryRepresentation(points);
    [info setObject:(id)rect forKey:SCStreamFrameInfoContentRect];
    CFRelease(rect);
  }
  if (pixelsPerPoint > 0) [info setObject:@(pixelsPerPoint) forKey:SCStreamFrameInfoScaleFactor];
  if (scale > 0) [info setObject:@(scale) forKey:SCStreamFrameInfoContentScale];
  if (dirty != nil) [info setObject:dirty forKey:SCStreamFrameInfoDirtyRects];
  return info;
}

std::string describe(const std::optional<std::vector<PixelRect>>& areas) {
  if (!areas) return "unknown";
  std::string text;
  for (const auto& a : *areas) {
    text += std::to_string(a.x) + "," + std::to_string(a.y) + " " + std::to_string(a.width) + "x" +
            std::to_string(a.height) + ";";
  }
  return text;
}

// The dirty rectangles, in the content's pixels, land in a 100 x 50 picture through the
// content's placement; whatever cannot hold makes the changes unknown.
TEST(MacConversions, DirtyRectsBecomeTheChangedAreasThroughThePlacement) {
  @autoreleasepool {
    const CGRect whole = CGRectMake(0, 0, 100, 50);
    const CGRect retina = CGRectMake(0, 0, 50, 25);  // 100 x 50 pixels at 2 per point
    const CGPoint point{1, 2};
    const struct {
      const char* name;
      NSDictionary* info;
      std::optional<std::vector<PixelRect>> areas;
    } cases[] = {
        {"one to one", frameInfo(whole, 1, 1, @[ rectValue(10, 20, 5, 4), rectValue(0, 0, 1, 1) ]),
         std::vector<PixelRect>{{10, 20, 5, 4}, {0, 0, 1, 1}}},
        {"fractions round outwards", frameInfo(whole, 1, 1, @[ rectValue(10.5, 20.25, 4, 3.5) ]),
         std::vector<PixelRect>{{10, 20, 5, 4}}},
        {"a Retina display at its size in points: halved, grown by the filter's reach",
         frameInfo(retina, 2, 0.5, @[ rectValue(20, 40, 10, 8) ]),
         std::vector<PixelRect>{{6, 16, 13, 12}}},
        {"letterboxed content",
         frameInfo(CGRectMake(0, 10, 100, 30), 1, 0.5, @[ rectValue(0, 0, 200, 60) ]),
         std::vector<PixelRect>{{0, 6, 100, 38}}},
        {"a rounding's width beyond the edges is clipped",
         frameInfo(whole, 1, 1, @[ rectValue(-0.5, 45, 100.75, 5.5) ]),
         std::vector<PixelRect>{{0, 45, 100, 5}}},
        {"an empty rectangle among others",
         frameInfo(whole, 1, 1, @[ rectValue(3, 3, 0, 0), rectValue(1, 2, 3, 4) ]),
         std::vector<PixelRect>{{1, 2, 3, 4}}},
        {"no dirty rectangles", frameInfo(whole, 1, 1, nil), std::nullopt},
        {"an empty list", frameInfo(whole, 1, 1, @[]), std::nullopt},
        {"only empty rectangles", frameInfo(whole, 1, 1, @[ rectValue(3, 3, 0, 0) ]), std::nullopt},
        {"no scale factor", frameInfo(whole, 0, 1, @[ rectValue(1, 1, 1, 1) ]), std::nullopt},
        {"no content scale", frameInfo(whole, 1, 0, @[ rectValue(1, 1, 1, 1) ]), std::nullopt},
        {"no content rectangle",
         frameInfo(CGRectMake(0, 0, 0, 0), 1, 1, @[ rectValue(1, 1, 1, 1) ]), std::nullopt},
        {"content larger than the picture",
         frameInfo(CGRectMake(0, 0, 100, 50), 2, 1, @[ rectValue(1, 1, 1, 1) ]), std::nullopt},
        {"a rectangle out of the content",
         frameInfo(whole, 1, 1, @[ rectValue(1, 1, 1, 1), rectValue(90, 0, 20, 10) ]),
         std::nullopt},
        {"a rectangle wholly beyond the content",
         frameInfo(whole, 1, 1, @[ rectValue(1, 1, 1, 1), rectValue(0, 60, 10, 10) ]),
         std::nullopt},
        {"not finite", frameInfo(whole, 1, 1, @[ rectValue(NAN, 0, 10, 10) ]), std::nullopt},
        {"a negative size", frameInfo(whole, 1, 1, @[ rectValue(50, 0, -10, 10) ]), std::nullopt},
        {"a point, not a rectangle",
         frameInfo(whole, 1, 1, @[ [NSValue valueWithBytes:&point objCType:@encode(CGPoint)] ]),
         std::nullopt},
        {"a text", frameInfo(whole, 1, 1, @[ @"everything" ]), std::nullopt},
        {"not a list", frameInfo(whole, 1, 1, (NSArray*)@"everything"), std::nullopt},
    };
    for (const auto& c : cases) {
      EXPECT_EQ(describe(changedAreasFrom(c.info, 100, 50)), describe(c.areas)) << c.name;
    }
  }
}

// Areas count from the frame delivered just before; after any other frame they are unknown.
TEST(MacConversions, CompleteFramesAreNumberedAndChainOnlyToTheFrameBefore) {
  const struct {
    PictureStatus status;
    bool hasAreas;
    std::uint64_t sequence, changedSince;
  } steps[] = {
      {PictureStatus::complete, true, 1, 0},  // nothing came before it
      {PictureStatus::complete, true, 2, 1}, {PictureStatus::idle, false, 0, 0},
      {PictureStatus::complete, true, 3, 0}, {PictureStatus::complete, false, 4, 0},
      {PictureStatus::complete, true, 5, 4}, {PictureStatus::none, true, 0, 0},
      {PictureStatus::complete, true, 6, 0}, {PictureStatus::complete, true, 7, 6},
  };
  FrameNumbering numbering;
  int step = 0;
  for (const auto& s : steps) {
    PictureInfo info;
    info.status = s.status;
    if (s.hasAreas) info.changedAreas = std::vector<PixelRect>{{0, 0, 1, 1}};
    numbering.number(info);
    EXPECT_EQ(info.sequence, s.sequence) << step;
    EXPECT_EQ(info.changedSince, s.changedSince) << step;
    if (s.status == PictureStatus::complete) {
      EXPECT_EQ(info.changedAreas.has_value(), s.changedSince != 0) << step;
    }
    ++step;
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
