// The test SDK's CoreGraphics: geometry and the ids of displays and windows.
#pragma once

#include <CoreFoundation/CoreFoundation.h>
#include <stdbool.h>

typedef uint32_t CGWindowID;
typedef uint32_t CGDirectDisplayID;

struct CGPoint {
  CGFloat x;
  CGFloat y;
};
typedef struct CGPoint CGPoint;

struct CGSize {
  CGFloat width;
  CGFloat height;
};
typedef struct CGSize CGSize;

struct CGRect {
  CGPoint origin;
  CGSize size;
};
typedef struct CGRect CGRect;

#ifdef __cplusplus
extern "C" {
#endif

CGRect CGRectMake(CGFloat x, CGFloat y, CGFloat width, CGFloat height);
CGFloat CGRectGetWidth(CGRect rect);
CGFloat CGRectGetHeight(CGRect rect);
// A rectangle as a dictionary (retained, +1), and back; false when `dict` holds none.
CFDictionaryRef CGRectCreateDictionaryRepresentation(CGRect rect);
bool CGRectMakeWithDictionaryRepresentation(CFDictionaryRef dict, CGRect* rect);

#ifdef __cplusplus
}
#endif
