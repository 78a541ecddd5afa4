// The test SDK's CoreMedia: times, and the sample buffers that the capture service delivers.
#pragma once

#include <CoreAudio/CoreAudioTypes.h>
#include <CoreFoundation/CoreFoundation.h>
#include <CoreVideo/CoreVideo.h>

typedef int64_t CMTimeValue;
typedef int32_t CMTimeScale;
typedef uint32_t CMTimeFlags;
typedef int64_t CMTimeEpoch;
typedef long CMItemCount;

enum { kCMTimeFlags_Valid = 1u << 0 };

struct CMTime {
  CMTimeValue value;
  CMTimeScale timescale;
  CMTimeFlags flags;
  CMTimeEpoch epoch;
};
typedef struct CMTime CMTime;

typedef struct opaqueCMSampleBuffer* CMSampleBufferRef;
typedef struct OpaqueCMBlockBuffer* CMBlockBufferRef;
typedef const struct opaqueCMFormatDescription* CMFormatDescriptionRef;
typedef CMFormatDescriptionRef CMAudioFormatDescriptionRef;

enum { kCMSampleBufferFlag_AudioBufferList_Assure16ByteAlignment = 1u << 0 };
enum {
  kCMSampleBufferError_ArrayTooSmall = -12737,
  kCMSampleBufferError_BufferHasNoSampleSizes = -12735,
};

#ifdef __cplusplus
extern "C" {
#endif

CMTime CMTimeMake(int64_t value, int32_t timescale);

Boolean CMSampleBufferDataIsReady(CMSampleBufferRef buffer);
CFArrayRef CMSampleBufferGetSampleAttachmentsArray(CMSampleBufferRef buffer,
                                                   Boolean createIfNecessary);
CVImageBufferRef CMSampleBufferGetImageBuffer(CMSampleBufferRef buffer);
CMItemCount CMSampleBufferGetNumSamples(CMSampleBufferRef buffer);
CMFormatDescriptionRef CMSampleBufferGetFormatDescription(CMSampleBufferRef buffer);
const AudioStreamBasicDescription* CMAudioFormatDescriptionGetStreamBasicDescription(
    CMAudioFormatDescriptionRef description);
// Fills `bufferListOut` (of `bufferListSize` bytes) with the buffers of an audio sample and hands
// out, retained, the block buffer that holds their samples. With a null list it only tells the
// size a list needs in `bufferListSizeNeededOut`.
OSStatus CMSampleBufferGetAudioBufferListWithRetainedBlockBuffer(
    CMSampleBufferRef buffer, size_t* bufferListSizeNeededOut, AudioBufferList* bufferListOut,
    size_t bufferListSize, CFAllocatorRef blockBufferStructureAllocator,
    CFAllocatorRef blockBufferBlockAllocator, uint32_t flags, CMBlockBufferRef* blockBufferOut);

#ifdef __cplusplus
}
#endif
