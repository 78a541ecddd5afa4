// The test SDK's ScreenCaptureKit: the classes, constants and codes that sharecap's macOS backend
// uses, declared as the system names them. Instance variables stand in the interfaces because the
// Objective-C runtime of this system (GCC's) needs them there; they are the test SDK's own.
#pragma once

#import <Foundation/Foundation.h>

#include <CoreGraphics/CoreGraphics.h>
#include <CoreMedia/CoreMedia.h>
#include <dispatch/dispatch.h>

typedef NSString* SCStreamFrameInfo;
extern SCStreamFrameInfo const SCStreamFrameInfoStatus;

typedef NS_ENUM(NSInteger, SCFrameStatus) {
  SCFrameStatusComplete = 0,
  SCFrameStatusIdle = 1,
  SCFrameStatusBlank = 2,
  SCFrameStatusSuspended = 3,
  SCFrameStatusStarted = 4,
  SCFrameStatusStopped = 5,
};

typedef NS_ENUM(NSInteger, SCStreamOutputType) {
  SCStreamOutputTypeScreen = 0,
  SCStreamOutputTypeAudio = 1,
};

extern NSString* const SCStreamErrorDomain;

typedef NS_ENUM(NSInteger, SCStreamErrorCode) {
  SCStreamErrorUserDeclined = -3801,
};

@interface SCRunningApplication : NSObject {
 @package
  NSString* _bundleIdentifier;
  NSString* _applicationName;
  pid_t _processID;
}
@property(readonly) NSString* bundleIdentifier;
@property(readonly) NSString* applicationName;
@property(readonly) pid_t processID;
@end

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
@property(readonly) NSString* title;
@property(readonly) NSInteger windowLayer;
@property(readonly) SCRunningApplication* owningApplication;
@property(readonly, getter=isOnScreen) BOOL onScreen;
@end

@interface SCDisplay : NSObject {
 @package
  CGDirectDisplayID _displayID;
  NSInteger _width;
  NSInteger _height;
  CGRect _frame;
}
@property(readonly) CGDirectDisplayID displayID;
@property(readonly) NSInteger width;
@property(readonly) NSInteger height;
@property(readonly) CGRect frame;
@end

@interface SCShareableContent : NSObject {
 @package
  NSArray* _windows;
  NSArray* _displays;
  NSArray* _applications;
}
+ (void)getShareableContentExcludingDesktopWindows:(BOOL)excludeDesktopWindows
                               onScreenWindowsOnly:(BOOL)onScreenWindowsOnly
                                 completionHandler:(void (^)(SCShareableContent* shareableContent,
                                                             NSError* error))completionHandler;
@property(readonly) NSArray<SCWindow*>* windows;
@property(readonly) NSArray<SCDisplay*>* displays;
@property(readonly) NSArray<SCRunningApplication*>* applications;
@end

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
}
@property(assign) size_t width;
@property(assign) size_t height;
@property(assign) CMTime minimumFrameInterval;
@property(assign) OSType pixelFormat;
@property(assign) BOOL showsCursor;
@property(assign) NSInteger queueDepth;
@property(assign) BOOL capturesAudio;
@property(assign) NSInteger sampleRate;
@property(assign) NSInteger channelCount;
@end

@class SCStream;

@protocol SCStreamOutput <NSObject>
@optional
- (void)stream:(SCStream*)stream
    didOutputSampleBuffer:(CMSampleBufferRef)sampleBuffer
                   ofType:(SCStreamOutputType)type;
@end

@protocol SCStreamDelegate <NSObject>
@optional
- (void)stream:(SCStream*)stream didStopWithError:(NSError*)error;
@end

struct FakeStreamState;

@interface SCStream : NSObject {
 @package
  struct FakeStreamState* _state;
}
- (instancetype)initWithFilter:(SCContentFilter*)contentFilter
                 configuration:(SCStreamConfiguration*)streamConfig
                      delegate:(id<SCStreamDelegate>)delegate;
- (BOOL)addStreamOutput:(id<SCStreamOutput>)output
                   type:(SCStreamOutputType)type
     sampleHandlerQueue:(dispatch_queue_t)sampleHandlerQueue
                  error:(NSError**)error;
- (void)startCaptureWithCompletionHandler:(void (^)(NSError* error))completionHandler;
- (void)stopCaptureWithCompletionHandler:(void (^)(NSError* error))completionHandler;
@end
