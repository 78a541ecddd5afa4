#include "platform/mac/conversions.h"

#include <Availability.h>
#include <CoreGraphics/CoreGraphics.h>
#include <CoreVideo/CoreVideo.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

// The stream configuration's sound properties came with the SDK of macOS 13.0; the program still
// runs on 12.3, where it asks for sound only after asking the system.
#if __MAC_OS_X_VERSION_MAX_ALLOWED < 130000
#error "Building sharecap needs the macOS 13.0 SDK or later (its deployment target stays 12.3)"
#endif

namespace sharecap::platform::mac {

namespace {

std::string utf8(NSString* text) {
  const char* bytes = text == nil ? nullptr : [text UTF8String];
  return bytes == nullptr ? std::string() : std::string(bytes);
}

// The frame information: the first attachment dictionary, nil when there is none.
NSDictionary* frameInfoFrom(CFArrayRef attachments) {
  NSArray* array = (NSArray*)attachments;
  if (array == nil || [array count] == 0) return nil;
  id first = [array objectAtIndex:0];
  return [first isKindOfClass:[NSDictionary class]] ? (NSDictionary*)first : nil;
}

// The picture's status from the frame status: a number of an integer type, complete or idle.
// Anything else (no frame information, no status, a text, a fraction, another status) holds no
// picture the program may show.
PictureStatus pictureStatusFrom(NSDictionary* info) {
  id status = [info objectForKey:SCStreamFrameInfoStatus];
  if (![status isKindOfClass:[NSNumber class]]) return PictureStatus::none;
  const char type = *[(NSNumber*)status objCType];
  if (type == 'f' || type == 'd') return PictureStatus::none;
  switch ([(NSNumber*)status longLongValue]) {
    case SCFrameStatusComplete:
      return PictureStatus::complete;
    case SCFrameStatusIdle:
      return PictureStatus::idle;
    default:
      return PictureStatus::none;
  }
}

// The finite, positive number stored under `key`; 0 when there is none.
double positiveNumber(NSDictionary* info, NSString* key) {
  id value = [info objectForKey:key];
  if (![value isKindOfClass:[NSNumber class]]) return 0;
  const double number = [(NSNumber*)value doubleValue];
  return std::isfinite(number) && number > 0 ? number : 0;
}

bool finiteRect(const CGRect& r) {
  return std::isfinite(r.origin.x) && std::isfinite(r.origin.y) && std::isfinite(r.size.width) &&
         std::isfinite(r.size.height) && r.size.width >= 0 && r.size.height >= 0;
}

// A CGRect wrapped in an NSValue (an NSNumber is an NSValue too, of another type). On macOS an
// NSRect is a CGRect; GNUstep's Foundation keeps a rectangle as its own NSRect of the same layout
// and gives it back whole only as one.
std::optional<CGRect> rectFrom(id value) {
  if (![value isKindOfClass:[NSValue class]]) return std::nullopt;
  const char* type = [(NSValue*)value objCType];
  if (std::strcmp(type, @encode(CGRect)) != 0 && std::strcmp(type, @encode(NSRect)) != 0) {
    return std::nullopt;
  }
  const NSRect r = [(NSValue*)value rectValue];
  const CGRect rect = CGRectMake(r.origin.x, r.origin.y, r.size.width, r.size.height);
  if (!finiteRect(rect)) return std::nullopt;
  return rect;
}

// Where the captured content lies in the picture, in the picture's pixels, and the scale from
// the content's own pixels to the picture's.
struct ContentPlacement {
  CGRect inPicture;
  double scale;
};

// Rounding of the system's sizes is allowed this far beyond an edge, in pixels.
constexpr double kEdgeSlack = 1.0;
// How far the system's scaling filter carries a changed pixel, in the picture's pixels: a few
// taps of a windowed filter at the smaller scale.
constexpr double kFilterReach = 3.0;

std::optional<ContentPlacement> placementFrom(NSDictionary* info, std::int32_t width,
                                              std::int32_t height) {
  const double pixelsPerPoint = positiveNumber(info, SCStreamFrameInfoScaleFactor);
  const double scale = positiveNumber(info, SCStreamFrameInfoContentScale);
  id rectValue = [info objectForKey:SCStreamFrameInfoContentRect];
  CGRect points;
  if (pixelsPerPoint == 0 || scale == 0 || ![rectValue isKindOfClass:[NSDictionary class]] ||
      !CGRectMakeWithDictionaryRepresentation((CFDictionaryRef)rectValue, &points) ||
      !finiteRect(points)) {
    return std::nullopt;
  }
  const CGRect pixels =
      CGRectMake(points.origin.x * pixelsPerPoint, points.origin.y * pixelsPerPoint,
                 points.size.width * pixelsPerPoint, points.size.height * pixelsPerPoint);
  if (pixels.size.width <= 0 || pixels.size.height <= 0 || pixels.origin.x < -kEdgeSlack ||
      pixels.origin.y < -kEdgeSlack || pixels.origin.x + pixels.size.width > width + kEdgeSlack ||
      pixels.origin.y + pixels.size.height > height + kEdgeSlack) {
    return std::nullopt;
  }
  return ContentPlacement{pixels, scale};
}

// One dirty rectangle of the content in the picture's pixels; none when it reaches out of the
// content (it then counts from something else than this picture).
std::optional<PixelRect> mapDirtyRect(const CGRect& dirty, const ContentPlacement& placement,
                                      std::int32_t width, std::int32_t height) {
  const CGRect& place = placement.inPicture;
  const double contentWidth = place.size.width / placement.scale;
  const double contentHeight = place.size.height / placement.scale;
  if (dirty.origin.x < -kEdgeSlack || dirty.origin.y < -kEdgeSlack ||
      dirty.origin.x + dirty.size.width > contentWidth + kEdgeSlack ||
      dirty.origin.y + dirty.size.height > contentHeight + kEdgeSlack) {
    return std::nullopt;
  }
  // Whole pixels of the content copied one to one need no margin; anything resampled does.
  const bool exact = placement.scale == 1.0 && place.origin.x == std::floor(place.origin.x) &&
                     place.origin.y == std::floor(place.origin.y);
  const double grow = exact ? 0.0 : kFilterReach + std::ceil(placement.scale);
  const auto edge = [](double value, double low, double high) {
    return static_cast<std::int32_t>(std::clamp(value, low, high));
  };
  const std::int32_t left =
      edge(std::floor(place.origin.x + dirty.origin.x * placement.scale - grow), 0, width);
  const std::int32_t top =
      edge(std::floor(place.origin.y + dirty.origin.y * placement.scale - grow), 0, height);
  const std::int32_t right =
      edge(std::ceil(place.origin.x + (dirty.origin.x + dirty.size.width) * placement.scale + grow),
           0, width);
  const std::int32_t bottom = edge(
      std::ceil(place.origin.y + (dirty.origin.y + dirty.size.height) * placement.scale + grow), 0,
      height);
  return PixelRect{left, top, right - left, bottom - top};
}

// Unlocks and releases a pixel buffer when the last copy of its picture is gone, on whichever
// thread that is.
struct PixelBufferRelease {
  void operator()(const void* buffer) const {
    @autoreleasepool {
      auto pixels = static_cast<CVPixelBufferRef>(const_cast<void*>(buffer));
      CVPixelBufferUnlockBaseAddress(pixels, kCVPixelBufferLock_ReadOnly);
      CVPixelBufferRelease(pixels);
    }
  }
};

std::optional<PixelBuffer> pictureFrom(CVImageBufferRef image) {
  if (image == nullptr) return std::nullopt;
  auto pixels = static_cast<CVPixelBufferRef>(image);
  if (CVPixelBufferGetPixelFormatType(pixels) != kCVPixelFormatType_32BGRA ||
      CVPixelBufferIsPlanar(pixels)) {
    return std::nullopt;
  }
  const size_t width = CVPixelBufferGetWidth(pixels);
  const size_t height = CVPixelBufferGetHeight(pixels);
  const size_t bytesPerRow = CVPixelBufferGetBytesPerRow(pixels);
  constexpr auto kMaxSide = static_cast<size_t>(std::numeric_limits<std::int32_t>::max());
  if (width == 0 || height == 0 || width > kMaxSide || height > kMaxSide ||
      bytesPerRow / 4 < width) {
    return std::nullopt;
  }
  if (CVPixelBufferLockBaseAddress(pixels, kCVPixelBufferLock_ReadOnly) != kCVReturnSuccess) {
    return std::nullopt;
  }
  std::shared_ptr<const void> backing(CVPixelBufferRetain(pixels), PixelBufferRelease{});
  const auto* base = static_cast<const std::uint8_t*>(CVPixelBufferGetBaseAddress(pixels));
  if (base == nullptr) return std::nullopt;  // the backing unlocks and releases it
  return PixelBuffer(static_cast<std::int32_t>(width), static_cast<std::int32_t>(height),
                     bytesPerRow, base, std::move(backing));
}

// True when a sample's description, if it has one, says 32-bit floats in host byte order.
bool holdsFloats(CMSampleBufferRef buffer) {
  CMFormatDescriptionRef description = CMSampleBufferGetFormatDescription(buffer);
  if (description == nullptr) return true;
  const AudioStreamBasicDescription* format =
      CMAudioFormatDescriptionGetStreamBasicDescription(description);
  if (format == nullptr) return true;
  const bool bigEndian = (format->mFormatFlags & kAudioFormatFlagIsBigEndian) != 0;
  const bool hostBigEndian = __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__;
  return format->mFormatID == kAudioFormatLinearPCM &&
         (format->mFormatFlags & kAudioFormatFlagIsFloat) != 0 && format->mBitsPerChannel == 32 &&
         bigEndian == hostBigEndian;
}

struct BlockBufferRelease {
  std::shared_ptr<const void> heldWith;
  void operator()(const void* block) const {
    @autoreleasepool {
      CFRelease(block);
    }
  }
};

}  // namespace

Display displayFrom(SCDisplay* display) {
  return {[display displayID],
          static_cast<std::int64_t>([display width]),
          static_cast<std::int64_t>([display height])};
}

RunningApplication applicationFrom(SCRunningApplication* application) {
  return {static_cast<std::int32_t>([application processID]), utf8([application applicationName])};
}

Window windowFrom(SCWindow* window) {
  Window converted;
  converted.windowID = [window windowID];
  if (NSString* title = [window title]) converted.title = utf8(title);
  const CGRect frame = [window frame];
  converted.frame = {frame.origin.x, frame.origin.y, CGRectGetWidth(frame), CGRectGetHeight(frame)};
  converted.windowLayer = static_cast<std::int64_t>([window windowLayer]);
  if (SCRunningApplication* owner = [window owningApplication]) {
    converted.owningApplication = applicationFrom(owner);
  }
  return converted;
}

ShareableContent contentFrom(SCShareableContent* content) {
  ShareableContent converted;
  for (SCDisplay* display in [content displays]) converted.displays.push_back(displayFrom(display));
  for (SCWindow* window in [content windows]) converted.windows.push_back(windowFrom(window));
  for (SCRunningApplication* application in [content applications]) {
    converted.applications.push_back(applicationFrom(application));
  }
  return converted;
}

Error errorFrom(NSError* error) {
  Error converted{utf8([error domain]), static_cast<std::int64_t>([error code]),
                  utf8([error localizedDescription])};
  if ([[error domain] isEqualToString:SCStreamErrorDomain] &&
      [error code] == SCStreamErrorUserDeclined) {
    converted.kind = ErrorKind::permissionRefused;
  }
  return converted;
}

void FrameNumbering::number(PictureInfo& info) {
  const bool complete = info.status == PictureStatus::complete;
  if (complete) {
    info.sequence = ++last_;
    if (info.changedAreas && previousComplete_) {
      info.changedSince = info.sequence - 1;
    } else {
      info.changedAreas.reset();
      info.changedSince = 0;
    }
  }
  previousComplete_ = complete;
}

std::optional<std::vector<PixelRect>> changedAreasFrom(NSDictionary* info, std::int32_t width,
                                                       std::int32_t height) {
  id dirty = [info objectForKey:SCStreamFrameInfoDirtyRects];
  if (![dirty isKindOfClass:[NSArray class]] || [(NSArray*)dirty count] == 0) return std::nullopt;
  const auto placement = placementFrom(info, width, height);
  if (!placement) return std::nullopt;
  std::vector<PixelRect> areas;
  for (id value in (NSArray*)dirty) {
    const auto rect = rectFrom(value);
    if (!rect) return std::nullopt;
    const auto area = mapDirtyRect(*rect, *placement, width, height);
    if (!area) return std::nullopt;
    if (area->width > 0 && area->height > 0) areas.push_back(*area);
  }
  // A complete frame changed somewhere: one that names nowhere is not believed.
  if (areas.empty()) return std::nullopt;
  return areas;
}

SampleBuffer screenSampleFrom(CMSampleBufferRef buffer, FrameNumbering& numbering) {
  SampleBuffer sample;
  sample.setDataIsReady(CMSampleBufferDataIsReady(buffer));
  NSDictionary* frameInfo = frameInfoFrom(CMSampleBufferGetSampleAttachmentsArray(buffer, false));
  PictureInfo info;
  info.status = pictureStatusFrom(frameInfo);
  auto picture = pictureFrom(CMSampleBufferGetImageBuffer(buffer));
  if (info.status == PictureStatus::complete && picture) {
    info.changedAreas = changedAreasFrom(frameInfo, picture->width(), picture->height());
  }
  numbering.number(info);
  sample.setPictureInfo(std::move(info));
  sample.setImageBuffer(std::move(picture));
  return sample;
}

SampleBuffer audioSampleFrom(CMSampleBufferRef buffer, std::shared_ptr<const void> heldWith) {
  SampleBuffer sample;
  sample.setDataIsReady(CMSampleBufferDataIsReady(buffer));
  const auto frames = static_cast<std::int64_t>(CMSampleBufferGetNumSamples(buffer));
  if (frames <= 0) {
    sample.setAudio(frames, {}, nullptr);
    return sample;
  }
  if (!holdsFloats(buffer)) {
    sample.setAudio(frames, {}, nullptr, kUnsupportedAudioFormat);
    return sample;
  }
  constexpr uint32_t flags = kCMSampleBufferFlag_AudioBufferList_Assure16ByteAlignment;
  size_t listSize = 0;
  OSStatus status = CMSampleBufferGetAudioBufferListWithRetainedBlockBuffer(
      buffer, &listSize, nullptr, 0, nullptr, nullptr, flags, nullptr);
  if (status != noErr || listSize < sizeof(::AudioBufferList)) {
    sample.setAudio(frames, {}, nullptr,
                    status != noErr ? status : kCMSampleBufferError_ArrayTooSmall);
    return sample;
  }
  std::unique_ptr<::AudioBufferList, decltype(&std::free)> list(
      static_cast<::AudioBufferList*>(std::calloc(1, listSize)), &std::free);
  CMBlockBufferRef block = nullptr;
  status = CMSampleBufferGetAudioBufferListWithRetainedBlockBuffer(
      buffer, nullptr, list.get(), listSize, nullptr, nullptr, flags, &block);
  if (status != noErr) {
    if (block != nullptr) CFRelease(block);
    sample.setAudio(frames, {}, nullptr, status);
    return sample;
  }
  std::vector<AudioBuffer> buffers;
  for (UInt32 i = 0; i < list->mNumberBuffers; ++i) {
    const ::AudioBuffer& b = list->mBuffers[i];
    buffers.push_back({b.mNumberChannels, b.mDataByteSize, b.mData});
  }
  std::shared_ptr<const void> memory;
  if (block != nullptr) memory.reset(block, BlockBufferRelease{std::move(heldWith)});
  sample.setAudio(frames, std::move(buffers), std::move(memory));
  return sample;
}

std::optional<StreamOutputType> outputTypeFrom(SCStreamOutputType type) {
  if (type == SCStreamOutputTypeScreen) return StreamOutputType::screen;
  if (@available(macOS 13.0, *)) {
    if (type == SCStreamOutputTypeAudio) return StreamOutputType::audio;
  }
  return std::nullopt;
}

SCStreamConfiguration* configurationFor(const StreamConfiguration& c) {
  SCStreamConfiguration* configuration = [[[SCStreamConfiguration alloc] init] autorelease];
  [configuration setWidth:static_cast<size_t>(std::max<std::int64_t>(c.width, 0))];
  [configuration setHeight:static_cast<size_t>(std::max<std::int64_t>(c.height, 0))];
  [configuration setMinimumFrameInterval:CMTimeMake(c.minimumFrameInterval.value,
                                                    c.minimumFrameInterval.timescale)];
  [configuration setPixelFormat:c.pixelFormat];
  [configuration setShowsCursor:c.showsCursor ? YES : NO];
  [configuration setQueueDepth:c.queueDepth];
  if (c.capturesAudio) {
    if (@available(macOS 13.0, *)) {
      [configuration setCapturesAudio:YES];
      [configuration setSampleRate:c.sampleRate];
      [configuration setChannelCount:c.channelCount];
    }
  }
  return configuration;
}

SCContentFilter* filterFor(const ContentFilter& filter, SCShareableContent* snapshot) {
  if (const auto* single = std::get_if<DesktopIndependentWindowFilter>(&filter)) {
    for (SCWindow* window in [snapshot windows]) {
      if ([window windowID] == single->window.windowID) {
        return [[[SCContentFilter alloc] initWithDesktopIndependentWindow:window] autorelease];
      }
    }
    return nil;
  }
  const auto& display = std::get<DisplayFilter>(filter);
  SCDisplay* chosen = nil;
  for (SCDisplay* candidate in [snapshot displays]) {
    if ([candidate displayID] == display.display.displayID) {
      chosen = candidate;
      break;
    }
  }
  if (chosen == nil) return nil;
  NSMutableArray* applications = [NSMutableArray array];
  for (SCRunningApplication* application in [snapshot applications]) {
    for (const auto& wanted : display.applications) {
      if ([application processID] == wanted.processID) {
        [applications addObject:application];
        break;
      }
    }
  }
  NSMutableArray* windows = [NSMutableArray array];
  for (SCWindow* window in [snapshot windows]) {
    for (const auto& excepted : display.exceptingWindows) {
      if ([window windowID] == excepted.windowID) {
        [windows addObject:window];
        break;
      }
    }
  }
  SCContentFilter* made = [SCContentFilter alloc];
  if (display.rule == ApplicationRule::including) {
    made = [made initWithDisplay:chosen
           includingApplications:applications
                exceptingWindows:windows];
  } else {
    made = [made initWithDisplay:chosen
           excludingApplications:applications
                exceptingWindows:windows];
  }
  return [made autorelease];
}

}  // namespace sharecap::platform::mac
