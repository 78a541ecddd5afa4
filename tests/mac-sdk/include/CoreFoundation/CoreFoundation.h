// The test SDK's CoreFoundation: the reference-counted handles the capture service hands out.
// Every handle of the test SDK is an Objective-C object underneath, as on the real system, so
// CFRetain and CFRelease are the objects' own retain and release.
#pragma once

#import <Foundation/NSObjCRuntime.h>
#include <stdint.h>
#include <sys/types.h>

typedef unsigned char Boolean;
typedef int32_t OSStatus;
typedef uint32_t OSType;
typedef const void* CFTypeRef;
typedef const struct __CFArray* CFArrayRef;
typedef const struct __CFDictionary* CFDictionaryRef;
typedef const struct __CFAllocator* CFAllocatorRef;

enum { noErr = 0 };

#ifdef __cplusplus
extern "C" {
#endif

CFTypeRef CFRetain(CFTypeRef object);
void CFRelease(CFTypeRef object);

#ifdef __cplusplus
}
#endif
