// The test SDK's CoreFoundation, CoreGraphics, CoreVideo, CoreMedia and Dispatch: handles that
// are Objective-C objects of the SDK's own classes, made from the core's sample buffers.
#include <CoreGraphics/CoreGraphics.h>
#include <CoreMedia/CoreMedia.h>
#include <CoreVideo/CoreVideo.h>
#import <ScreenCaptureKit/ScreenCaptureKit.h>
#include <dispatch/dispatch.h>

#include <cmath>
#include <cstddef>
#include <memory>
#include <string>

#include "fake_internal.h"
#include "fake_sdk/world.h"

namespace fake_sdk::detail {

std::atomic<long> liveObjects{0};
std::atomic<long> lockedPixelBuffers{0};
std::atomic<long> callsWithoutPool{0};

void checkPool() {
  if (GSCurrentThread()->_autorelease_vars.current_pool == nil) ++callsWithoutPool;
}

}  // namespace fake_sdk::detail

// Sanitizer settings of every program on the test SDK (here, in a file that each of them links).
// GNUstep's Foundation and GCC's Objective-C runtime are not instrumented: their reference
// counting looks like races to ThreadSanitizer, and Foundation keeps allocations for the
// process's life, which LeakSanitizer would report at every exit.
extern "C" const char* __tsan_default_suppressions() {
  return "called_from_lib:libgnustep-base.so\n"
         "called_from_lib:libobjc.so\n";
}

extern "C" const char* __asan_default_options() { return "detect_leaks=0"; }

using sharecap::platform::SampleBuffer;
namespace detail = fake_sdk::detail;

// ---- CoreFoundation

CFTypeRef CFRetain(CFTypeRef object) {
  [(id)object retain];
  return object;
}

void CFRelease(CFTypeRef object) { [(id)object release]; }

// ---- CoreGraphics

CGRect CGRectMake(CGFloat x, CGFloat y, CGFloat width, CGFloat height) {
  return CGRect{{x, y}, {width, height}};
}

CGFloat CGRectGetWidth(CGRect rect) {
  return rect.size.width < 0 ? -rect.size.width : rect.size.width;
}

CGFloat CGRectGetHeight(CGRect rect) {
  return rect.size.height < 0 ? -rect.size.height : rect.size.height;
}

CFDictionaryRef CGRectCreateDictionaryRepresentation(CGRect rect) {
  return (CFDictionaryRef)[[NSDictionary alloc]
      initWithObjectsAndKeys:@(rect.origin.x), @"X", @(rect.origin.y), @"Y", @(rect.size.width),
                             @"Width", @(rect.size.height), @"Height", nil];
}

bool CGRectMakeWithDictionaryRepresentation(CFDictionaryRef dict, CGRect* rect) {
  NSDictionary* d = (NSDictionary*)dict;
  if (![d isKindOfClass:[NSDictionary class]] || rect == nullptr) return false;
  NSArray* keys = @[ @"X", @"Y", @"Width", @"Height" ];
  CGFloat values[4];
  for (NSUInteger i = 0; i < 4; ++i) {
    id value = [d objectForKey:[keys objectAtIndex:i]];
    if (![value isKindOfClass:[NSNumber class]]) return false;
    values[i] = [(NSNumber*)value doubleValue];
  }
  *rect = CGRect{{values[0], values[1]}, {values[2], values[3]}};
  return true;
}

// ---- CoreVideo

@interface FakePixelBuffer : NSObject {
 @public
  sharecap::platform::PixelBuffer* _picture;  // owns a reference to the picture's memory
  long _locks;
}
@end

@implementation FakePixelBuffer
FAKE_SDK_COUNTED
- (void)dealloc {
  detail::lockedPixelBuffers -= _locks;
  delete _picture;
  --detail::liveObjects;
  [super dealloc];
}
@end

static FakePixelBuffer* pixels(CVPixelBufferRef buffer) { return (FakePixelBuffer*)buffer; }

CVPixelBufferRef CVPixelBufferRetain(CVPixelBufferRef buffer) {
  [pixels(buffer) retain];
  return buffer;
}

void CVPixelBufferRelease(CVPixelBufferRef buffer) { [pixels(buffer) release]; }

CVReturn CVPixelBufferLockBaseAddress(CVPixelBufferRef buffer, CVPixelBufferLockFlags) {
  if (buffer == nullptr) return kCVReturnInvalidArgument;
  @synchronized(pixels(buffer)) {
    ++pixels(buffer)->_locks;
  }
  ++detail::lockedPixelBuffers;
  return kCVReturnSuccess;
}

CVReturn CVPixelBufferUnlockBaseAddress(CVPixelBufferRef buffer, CVPixelBufferLockFlags) {
  if (buffer == nullptr) return kCVReturnInvalidArgument;
  @synchronized(pixels(buffer)) {
    if (pixels(buffer)->_locks == 0) return kCVReturnError;
    --pixels(buffer)->_locks;
  }
  --detail::lockedPixelBuffers;
  return kCVReturnSuccess;
}

void* CVPixelBufferGetBaseAddress(CVPixelBufferRef buffer) {
  @synchronized(pixels(buffer)) {
    if (pixels(buffer)->_locks == 0) return nullptr;
  }
  return const_cast<std::uint8_t*>(pixels(buffer)->_picture->baseAddress());
}

size_t CVPixelBufferGetBytesPerRow(CVPixelBufferRef buffer) {
  return pixels(buffer)->_picture->bytesPerRow();
}
size_t CVPixelBufferGetWidth(CVPixelBufferRef buffer) {
  return static_cast<size_t>(pixels(buffer)->_picture->width());
}
size_t CVPixelBufferGetHeight(CVPixelBufferRef buffer) {
  return static_cast<size_t>(pixels(buffer)->_picture->height());
}
OSType CVPixelBufferGetPixelFormatType(CVPixelBufferRef buffer) {
  return pixels(buffer)->_picture->pixelFormat();
}
Boolean CVPixelBufferIsPlanar(CVPixelBufferRef) { return false; }

// ---- CoreMedia

CMTime CMTimeMake(int64_t value, int32_t timescale) {
  return CMTime{value, timescale, kCMTimeFlags_Valid, 0};
}

@interface FakeBlockBuffer : NSObject {
 @public
  std::shared_ptr<const void>* _memory;
}
@end

@implementation FakeBlockBuffer
FAKE_SDK_COUNTED
- (void)dealloc {
  delete _memory;
  --detail::liveObjects;
  [super dealloc];
}
@end

@interface FakeSampleBuffer : NSObject {
 @public
  SampleBuffer* _sample;
  NSArray* _attachments;     // nil when the sample has none
  FakePixelBuffer* _pixels;  // nil when the sample has no picture
  AudioStreamBasicDescription _format;
}
@end

@implementation FakeSampleBuffer
FAKE_SDK_COUNTED
- (void)dealloc {
  [_attachments release];
  [_pixels release];
  delete _sample;
  --detail::liveObjects;
  [super dealloc];
}
@end

static FakeSampleBuffer* sample(CMSampleBufferRef buffer) { return (FakeSampleBuffer*)buffer; }

namespace {
std::atomic<fake_sdk::DirtyRects> dirtyRectsMode{fake_sdk::DirtyRects::right};
std::atomic<double> pixelsPerPoint{2.0};
}  // namespace

namespace fake_sdk {
void setDirtyRects(DirtyRects mode) { dirtyRectsMode = mode; }
void setScaleFactor(double scaleFactor) { pixelsPerPoint = scaleFactor; }
}  // namespace fake_sdk

static NSValue* rectValue(CGRect rect) {
  return [NSValue valueWithBytes:&rect objCType:@encode(CGRect)];
}

// One of five lies in place of the dirty rectangles of picture `sequence`, whose content is
// `width` x `height` pixels.
static NSArray* lyingRects(std::uint64_t sequence, double width, double height) {
  switch (sequence % 5) {
    case 0:
      return @[ rectValue(CGRectMake(width + 8, 0, 16, height)) ];  // beyond the right edge
    case 1:
      return @[ rectValue(CGRectMake(NAN, 0, width, height)) ];
    case 2:
      return @[ rectValue(CGRectMake(width, 0, -width, height)) ];
    case 3: {
      const CGPoint point{0, 0};
      return @[ [NSValue valueWithBytes:&point objCType:@encode(CGPoint)] ];
    }
    default:
      return @[ @"everything" ];
  }
}

// The frame information of a complete picture beside its status: the content fills the
// picture, scaled from the display's pixels, and the dirty rectangles are the picture's changed
// areas in those pixels, a quarter pixel wider on every side, as a scaler's rounding leaves them.
static void describeCompletePicture(NSMutableDictionary* info,
                                    const sharecap::platform::PictureInfo& picture,
                                    const sharecap::platform::PixelBuffer* pixels) {
  if (pixels == nullptr) return;
  const double perPoint = pixelsPerPoint;
  const double scale = 1.0 / perPoint;  // the display's pixels to the picture's
  const CGRect content = CGRectMake(0, 0, pixels->width() / perPoint, pixels->height() / perPoint);
  CFDictionaryRef contentRect = CGRectCreateDictionaryRepresentation(content);
  [info setObject:(id)contentRect forKey:SCStreamFrameInfoContentRect];
  CFRelease(contentRect);
  [info setObject:@(perPoint) forKey:SCStreamFrameInfoScaleFactor];
  [info setObject:@(scale) forKey:SCStreamFrameInfoContentScale];
  if (!picture.changedAreas || dirtyRectsMode == fake_sdk::DirtyRects::missing) return;
  if (dirtyRectsMode == fake_sdk::DirtyRects::lying) {
    [info setObject:lyingRects(picture.sequence, pixels->width() / scale, pixels->height() / scale)
             forKey:SCStreamFrameInfoDirtyRects];
    return;
  }
  NSMutableArray* rects = [NSMutableArray array];
  for (const auto& area : *picture.changedAreas) {
    [rects addObject:rectValue(CGRectMake(area.x / scale - 0.25, area.y / scale - 0.25,
                                          area.width / scale + 0.5, area.height / scale + 0.5))];
  }
  [info setObject:rects forKey:SCStreamFrameInfoDirtyRects];
}

// The attachments the service gives a screen sample: one dictionary with the frame status (none
// for a sample without a picture the program may show) and, for a complete picture, where its
// content lies and what changed. A sample that holds neither a picture nor a status (a sound
// sample) has none.
static NSArray* attachmentsOf(const SampleBuffer& source) {
  const auto& info = source.pictureInfo();
  if (info.status == sharecap::platform::PictureStatus::none && source.imageBuffer() == nullptr) {
    return nil;
  }
  NSMutableDictionary* dictionary = [NSMutableDictionary dictionary];
  switch (info.status) {
    case sharecap::platform::PictureStatus::complete:
      [dictionary setObject:@(static_cast<long long>(SCFrameStatusComplete))
                     forKey:SCStreamFrameInfoStatus];
      describeCompletePicture(dictionary, info, source.imageBuffer());
      break;
    case sharecap::platform::PictureStatus::idle:
      [dictionary setObject:@(static_cast<long long>(SCFrameStatusIdle))
                     forKey:SCStreamFrameInfoStatus];
      break;
    case sharecap::platform::PictureStatus::none:
      break;
  }
  return [[NSMutableArray alloc] initWithObjects:dictionary, nil];
}

// 32-bit floats in the layout of the sample's buffer list: planar with two or more buffers.
static AudioStreamBasicDescription floatFormatOf(const SampleBuffer& source) {
  sharecap::platform::AudioBufferList list;
  std::shared_ptr<const void> block;
  source.getAudioBufferList(list, block);
  const bool planar = list.numberBuffers >= 2;
  const UInt32 channels =
      planar ? list.numberBuffers : std::max<UInt32>(list.buffers[0].numberChannels, 1);
  const UInt32 frameBytes = planar ? 4 : 4 * channels;
  AudioStreamBasicDescription format{};
  format.mSampleRate = 48000;
  format.mFormatID = kAudioFormatLinearPCM;
  format.mFormatFlags = kAudioFormatFlagIsFloat | kAudioFormatFlagIsPacked |
                        (planar ? kAudioFormatFlagIsNonInterleaved : 0);
  format.mBytesPerPacket = frameBytes;
  format.mFramesPerPacket = 1;
  format.mBytesPerFrame = frameBytes;
  format.mChannelsPerFrame = channels;
  format.mBitsPerChannel = 32;
  return format;
}

namespace fake_sdk {

CMSampleBufferRef makeSampleBuffer(const SampleBuffer& source,
                                   const AudioStreamBasicDescription* format) {
  @autoreleasepool {
    FakeSampleBuffer* buffer = [[FakeSampleBuffer alloc] init];
    buffer->_sample = new SampleBuffer(source);
    buffer->_attachments = attachmentsOf(source);
    if (const auto* picture = source.imageBuffer()) {
      buffer->_pixels = [[FakePixelBuffer alloc] init];
      buffer->_pixels->_picture = new sharecap::platform::PixelBuffer(*picture);
    }
    buffer->_format = format != nullptr ? *format : floatFormatOf(source);
    return (CMSampleBufferRef)buffer;
  }
}

void setSampleAttachments(CMSampleBufferRef buffer, CFArrayRef attachments) {
  FakeSampleBuffer* fake = sample(buffer);
  [(NSArray*)attachments retain];
  [fake->_attachments release];
  fake->_attachments = (NSArray*)attachments;
}

long liveObjects() { return detail::liveObjects; }
long lockedPixelBuffers() { return detail::lockedPixelBuffers; }
long callsWithoutPool() { return detail::callsWithoutPool; }

}  // namespace fake_sdk

Boolean CMSampleBufferDataIsReady(CMSampleBufferRef buffer) {
  return sample(buffer)->_sample->dataIsReady();
}

CFArrayRef CMSampleBufferGetSampleAttachmentsArray(CMSampleBufferRef buffer, Boolean) {
  return (CFArrayRef)sample(buffer)->_attachments;
}

CVImageBufferRef CMSampleBufferGetImageBuffer(CMSampleBufferRef buffer) {
  return (CVImageBufferRef)sample(buffer)->_pixels;
}

CMItemCount CMSampleBufferGetNumSamples(CMSampleBufferRef buffer) {
  return static_cast<CMItemCount>(sample(buffer)->_sample->numSamples());
}

CMFormatDescriptionRef CMSampleBufferGetFormatDescription(CMSampleBufferRef buffer) {
  return sample(buffer)->_sample->numSamples() > 0 ? (CMFormatDescriptionRef)buffer : nullptr;
}

const AudioStreamBasicDescription* CMAudioFormatDescriptionGetStreamBasicDescription(
    CMAudioFormatDescriptionRef description) {
  return description == nullptr ? nullptr : &sample((CMSampleBufferRef)description)->_format;
}

OSStatus CMSampleBufferGetAudioBufferListWithRetainedBlockBuffer(
    CMSampleBufferRef buffer, size_t* bufferListSizeNeededOut, AudioBufferList* bufferListOut,
    size_t bufferListSize, CFAllocatorRef, CFAllocatorRef, uint32_t,
    CMBlockBufferRef* blockBufferOut) {
  sharecap::platform::AudioBufferList list;
  std::shared_ptr<const void> memory;
  const int status = sample(buffer)->_sample->getAudioBufferList(list, memory);
  if (status != noErr) return status;
  const std::size_t count = std::max<std::size_t>(list.numberBuffers, 1);
  const std::size_t needed = offsetof(AudioBufferList, mBuffers) + count * sizeof(AudioBuffer);
  if (bufferListSizeNeededOut != nullptr) *bufferListSizeNeededOut = needed;
  if (bufferListOut == nullptr) return noErr;
  if (bufferListSize < needed) return kCMSampleBufferError_ArrayTooSmall;
  bufferListOut->mNumberBuffers = list.numberBuffers;
  for (std::size_t i = 0; i < list.numberBuffers; ++i) {
    // The core's samples carry only their first two buffers; later ones are empty here.
    const auto source =
        i < list.buffers.size() ? list.buffers[i] : sharecap::platform::AudioBuffer{1, 0, nullptr};
    bufferListOut->mBuffers[i] = {source.numberChannels, source.dataByteSize,
                                  const_cast<void*>(source.data)};
  }
  if (blockBufferOut != nullptr) {
    FakeBlockBuffer* block = [[FakeBlockBuffer alloc] init];
    block->_memory = new std::shared_ptr<const void>(std::move(memory));
    *blockBufferOut = (CMBlockBufferRef)block;
  }
  return noErr;
}

// ---- Dispatch

struct dispatch_queue_s {
  explicit dispatch_queue_s(const char* name) : label(name != nullptr ? name : ""), queue(label) {}
  std::atomic<long> references{1};
  std::string label;
  sharecap::base::SerialQueue queue;
};

namespace fake_sdk::detail {
sharecap::base::SerialQueue& serialQueue(dispatch_queue_t queue) { return queue->queue; }
}  // namespace fake_sdk::detail

dispatch_queue_t dispatch_queue_create(const char* label, dispatch_queue_attr_t) {
  return new dispatch_queue_s(label);
}

void dispatch_retain(dispatch_queue_t queue) { ++queue->references; }

void dispatch_release(dispatch_queue_t queue) {
  // The last release may come from a block on the queue itself, which cannot wait for its own
  // thread; the queue is taken down on another thread.
  if (--queue->references == 0) sharecap::base::launchTask([queue] { delete queue; });
}

void dispatch_async(dispatch_queue_t queue, dispatch_block_t block) {
  dispatch_retain(queue);
  dispatch_block_t copy = Block_copy(block);
  queue->queue.async([queue, copy] {
    @autoreleasepool {
      copy();
    }
    Block_release(copy);
    dispatch_release(queue);
  });
}

const char* dispatch_queue_get_label(dispatch_queue_t queue) { return queue->label.c_str(); }
