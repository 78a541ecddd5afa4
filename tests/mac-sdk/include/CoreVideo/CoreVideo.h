// The test SDK's CoreVideo: pixel buffers, which must be locked before their memory is read.
#pragma once

#include <CoreFoundation/CoreFoundation.h>
#include <stddef.h>

typedef struct __CVBuffer* CVBufferRef;
// These are aliases of one pointer type, so the image buffer of a sample goes to the CVPixelBuffer
// functions without a cast.
typedef CVBufferRef CVImageBufferRef;
typedef CVImageBufferRef CVPixelBufferRef;
typedef int32_t CVReturn;
typedef uint64_t CVOptionFlags;
typedef CVOptionFlags CVPixelBufferLockFlags;

enum { kCVReturnSuccess = 0, kCVReturnError = -6660, kCVReturnInvalidArgument = -6661 };
enum { kCVPixelBufferLock_ReadOnly = 0x00000001 };
enum { kCVPixelFormatType_32BGRA = 0x42475241 };  // 'BGRA'

#ifdef __cplusplus
extern "C" {
#endif

CVPixelBufferRef CVPixelBufferRetain(CVPixelBufferRef buffer);
void CVPixelBufferRelease(CVPixelBufferRef buffer);
// Balance each successful lock with one unlock that passes the same flags, and do not use the base
// address after it.
CVReturn CVPixelBufferLockBaseAddress(CVPixelBufferRef buffer, CVPixelBufferLockFlags flags);
CVReturn CVPixelBufferUnlockBaseAddress(CVPixelBufferRef buffer, CVPixelBufferLockFlags flags);
// Null while the buffer is not locked.
void* CVPixelBufferGetBaseAddress(CVPixelBufferRef buffer);
// Step from row to row by this value, not by width * 4: rows may end in padding.
size_t CVPixelBufferGetBytesPerRow(CVPixelBufferRef buffer);
size_t CVPixelBufferGetWidth(CVPixelBufferRef buffer);
size_t CVPixelBufferGetHeight(CVPixelBufferRef buffer);
OSType CVPixelBufferGetPixelFormatType(CVPixelBufferRef buffer);
Boolean CVPixelBufferIsPlanar(CVPixelBufferRef buffer);

#ifdef __cplusplus
}
#endif
