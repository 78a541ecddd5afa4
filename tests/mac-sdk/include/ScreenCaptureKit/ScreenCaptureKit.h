// The test SDK's ScreenCaptureKit: the classes, constants and codes that sharecap's macOS backend
// uses, declared as the system names them and as strict as the system's: what came after macOS
// 12.3 is marked with the version that brought it (a build for a 12.3 target warns of any use
// outside an availability check), what may be nil is marked nullable and everything else not,
// and the classes that only the system makes cannot be made with init or new. Instance variables
// stand in the interfaces because the Objective-C runtime of this system (GCC's) needs them there;
// they are the test SDK's own.
#pragma once

#import <Foundation/Foundation.h>

#include <Availability.h>
#include <CoreGraphics/CoreGraphics.h>
#include <CoreMedia/CoreMedia.h>
#include <dispatch/dispatch.h>

// Available from macOS `version` on; checked only when building for a macOS target.
#define FAKE_SDK_AVAILABLE(version) __attribute__((availability(macos, introduced = version)))
// Not to be called: the system makes these objects itself.
#define FAKE_SDK_UNAVAILABLE __attribute__((unavailable))

NS_ASSUME_NONNULL_BEGIN

typedef NSString* SCStreamFrameInfo FAKE_SDK_AVAILABLE(12.3);
extern SCStreamFrameInfo const SCStreamFrameInfoStatus FAKE_SDK_AVAILABLE(12.3);
// The display's pixels per point (an NSNumber).
extern SCStreamFrameInfo const SCStreamFrameInfoScaleFactor FAKE_SDK_AVAILABLE(12.3);
// From the content's own size to its size in the surface (an NSNumber).
extern SCStreamFrameInfo const SCStreamFrameInfoContentScale FAKE_SDK_AVAILABLE(12.3);
// Where the content lies in the surface, in points (a CGRect's dictionary representation).
extern SCStreamFrameInfo const SCStreamFrameInfoContentRect FAKE_SDK_AVAILABLE(12.3);
// What was redrawn or moved since the frame before: NSValues of CGRects, in pixels.
extern SCStreamFrameInfo const SCStreamFrameInfoDirtyRects FAKE_SDK_AVAILABLE(12.3);

typedef NS_ENUM(NSInteger, SCFrameStatus) {
  SCFrameStatusComplete = 0,
  SCFrameStatusIdle = 1,
  SCFrameStatusBlank = 2,
  SCFrameStatusSuspended = 3,
  SCFrameStatusStarted = 4,
  SCFrameStatusStopped = 5,
} FAKE_SDK_AVAILABLE(12.3);

// Newer SDKs add output types (the microphone's came with macOS 15.0).
typedef NS_ENUM(NSInteger, SCStreamOutputType) {
  SCStreamOutputTypeScreen = 0,
  SCStreamOutputTypeAudio FAKE_SDK_AVAILABLE(13.0) = 1,
  SCStreamOutputTypeMicrophone FAKE_SDK_AVAILABLE(15.0) = 2,
} FAKE_SDK_AVAILABLE(12.3);

extern NSString* const SCStreamErrorDomain FAKE_SDK_AVAILABLE(12.3);

typedef NS_ENUM(NSInteger, SCStreamErrorCode) {
  SCStreamErrorUserDeclined = -3801,
  SCStreamErrorFailedToStart = -3802,
  SCStreamErrorMissingEntitlements = -3803,
  SCStreamErrorFailedApplicationConnectionInvalid = -3804,
  SCStreamErrorFailedApplicationConnectionInterrupted = -3805,
  SCStreamErrorFailedNoMatchingApplicationContext = -3806,
  SCStreamErrorAttemptToStartStreamState = -3807,
  SCStreamErrorAttemptToStopStreamState = -3808,
  SCStreamErrorAttemptToUpdateFilterState = -3809,
  SCStreamErrorAttemptToConfigState = -3810,
  SCStreamErrorInternalError = -3811,
  SCStreamErrorInvalidParameter = -3812,
  SCStreamErrorNoWindowList = -3813,
  SCStreamErrorNoDisplayList = -3814,
  SCStreamErrorNoCaptureSource = -3815,
  SCStreamErrorRemovingStream = -3816,
  SCStreamErrorUserStopped = -3817,  // the user stopped the share from the system's menu
  SCStreamErrorFailedToStartAudioCapture FAKE_SDK_AVAILABLE(13.0) = -3818,
  SCStreamErrorFailedToStopAudioCapture FAKE_SDK_AVAILABLE(13.0) = -3819,
} FAKE_SDK_AVAILABLE(12.3);

FAKE_SDK_AVAILABLE(12.3)
@interface SCRunningApplication : NSObject {
 @package
  NSString* _bundleIdentifier;
  NSString* _applicationName;
  pid_t _processID;
}
@property(readonly) NSString* bundleIdentifier;
@property(readonly) NSString* applicationName;
@property(readonly) pid_t processID;
- (instancetype)init FAKE_SDK_UNAVAILABLE;
+ (instancetype)new FAKE_SDK_UNAVAILABLE;
@end

FAKE_SDK_AVAILABLE(12.3)
@interface SCWindow : NSObject {
 @package
  CGWindowID _windowID;
  CGRect _frame;
  NSString* _title;
  NSInteger _windowLayer;
  SCRunningApplication* _owningApplication;
  BOOL _onScreen;
}
@property(readonly) CGWindowID windowID;
@property(readonly) CGRect frame;
@property(readonly, nullable) NSString* title;
@property(readonly) NSInteger windowLayer;
@property(readonly, nullable) SCRunningApplication* owningApplication;
@property(readonly, getter=isOnScreen) BOOL onScreen;
- (instancetype)init FAKE_SDK_UNAVAILABLE;
+ (instancetype)new FAKE_SDK_UNAVAILABLE;
@end

FAKE_SDK_AVAILABLE(12.3)
@interface SCDisplay : NSObject {
 @package
  CGDirectDisplayID _displayID;
  NSInteger _width;
  NSInteger _height;
  CGRect _frame;
}
@property(readonly) CGDirectDisplayID displayID;
// In points: on a Retina screen half the panel's pixels each way.
@property(readonly) NSInteger width;
@property(readonly) NSInteger height;
@property(readonly) CGRect frame;
- (instancetype)init FAKE_SDK_UNAVAILABLE;
+ (instancetype)new FAKE_SDK_UNAVAILABLE;
@end

FAKE_SDK_AVAILABLE(12.3)
@interface SCShareableContent : NSObject {
 @package
  NSArray<SCWindow*>* _windows;
  NSArray<SCDisplay*>* _displays;
  NSArray<SCRunningApplication*>* _applications;
}
+ (void)getShareableContentExcludingDesktopWindows:(BOOL)excludeDesktopWindows
                               onScreenWindowsOnly:(BOOL)onScreenWindowsOnly
                                 completionHandler:
                                     (void (^)(SCShareableContent* _Nullable shareableContent,
                                               NSError* _Nullable error))completionHandler;
@property(readonly) NSArray<SCWindow*>* windows;
@property(readonly) NSArray<SCDisplay*>* displays;
@property(readonly) NSArray<SCRunningApplication*>* applications;
- (instancetype)init FAKE_SDK_UNAVAILABLE;
+ (instancetype)new FAKE_SDK_UNAVAILABLE;
@end

FAKE_SDK_AVAILABLE(12.3)
@interface SCContentFilter : NSObject {
 @package
  SCWindow* _window;
  SCDisplay* _display;
  NSArray* _applications;
  BOOL _excludingApplications;
  NSArray* _exceptingWindows;
}
- (instancetype)initWithDesktopIndependentWindow:(SCWindow*)window;
- (instancetype)initWithDisplay:(SCDisplay*)display
          includingApplications:(NSArray<SCRunningApplication*>*)applications
               exceptingWindows:(NSArray<SCWindow*>*)exceptingWindows;
- (instancetype)initWithDisplay:(SCDisplay*)display
          excludingApplications:(NSArray<SCRunningApplication*>*)applications
               exceptingWindows:(NSArray<SCWindow*>*)exceptingWindows;
@end

FAKE_SDK_AVAILABLE(12.3)
@interface SCStreamConfiguration : NSObject {
 @package
  size_t _width;
  size_t _height;
  CMTime _minimumFrameInterval;
  OSType _pixelFormat;
  BOOL _showsCursor;
  NSInteger _queueDepth;
  BOOL _capturesAudio;
  NSInteger _sampleRate;
  NSInteger _channelCount;
  BOOL _excludesCurrentProcessAudio;
}
@property(assign) size_t width;
@property(assign) size_t height;
@property(assign) CMTime minimumFrameInterval;
@property(assign) OSType pixelFormat;
@property(assign) BOOL showsCursor;
@property(assign) NSInteger queueDepth;
@property(assign) BOOL capturesAudio FAKE_SDK_AVAILABLE(13.0);
@property(assign) NSInteger sampleRate FAKE_SDK_AVAILABLE(13.0);
@property(assign) NSInteger channelCount FAKE_SDK_AVAILABLE(13.0);
@property(assign) BOOL excludesCurrentProcessAudio FAKE_SDK_AVAILABLE(13.0);
@end

@class SCStream;

FAKE_SDK_AVAILABLE(12.3)
@protocol SCStreamOutput <NSObject>
@optional
- (void)stream:(SCStream*)stream
    didOutputSampleBuffer:(CMSampleBufferRef)sampleBuffer
                   ofType:(SCStreamOutputType)type;
@end

FAKE_SDK_AVAILABLE(12.3)
@protocol SCStreamDelegate <NSObject>
@optional
- (void)stream:(SCStream*)stream didStopWithError:(NSError*)error;
@end

struct FakeStreamState;

FAKE_SDK_AVAILABLE(12.3)
@interface SCStream : NSObject {
 @package
  struct FakeStreamState* _state;
}
- (instancetype)init FAKE_SDK_UNAVAILABLE;
+ (instancetype)new FAKE_SDK_UNAVAILABLE;
- (instancetype)initWithFilter:(SCContentFilter*)contentFilter
                 configuration:(SCStreamConfiguration*)streamConfig
                      delegate:(nullable id<SCStreamDelegate>)delegate;
- (BOOL)addStreamOutput:(id<SCStreamOutput>)output
                   type:(SCStreamOutputType)type
     sampleHandlerQueue:(nullable dispatch_queue_t)sampleHandlerQueue
                  error:(NSError**)error;
- (void)startCaptureWithCompletionHandler:
    (nullable void (^)(NSError* _Nullable error))completionHandler;
- (void)stopCaptureWithCompletionHandler:
    (nullable void (^)(NSError* _Nullable error))completionHandler;
@end

NS_ASSUME_NONNULL_END
