// The capture service on ScreenCaptureKit. Every entry from the program's own threads runs in an
// autorelease pool of its own; the service's callbacks come on its threads and queues, and the
// samples they bring are handed to the program's queues without a copy of their memory.
#include "platform/mac/screen_capture_kit_service.h"

#import <Foundation/Foundation.h>
#import <ScreenCaptureKit/ScreenCaptureKit.h>

#include <CoreMedia/CoreMedia.h>
#include <dispatch/dispatch.h>

#include <atomic>
#include <mutex>

#include "base/dispatch.h"
#include "platform/mac/conversions.h"
#include "platform/stream_routes.h"

namespace sharecap::platform::mac {
namespace {

Error backendError(std::int64_t code, std::string description) {
  return {std::string(kBackendErrorDomain), code, std::move(description)};
}

// What the stream's Objective-C side shares with it: the routes of its samples and of its end
// (platform/stream_routes.h). The service may call the proxy after the stream is gone; the stream
// closes the routes first, so such a call delivers nothing.
struct Routes {
  Routes(Stream& stream, StreamDelegate& delegate) : routes(stream, delegate) {}

  StreamRoutes routes;
  std::atomic<int> heldBlocks{0};
  FrameNumbering numbering;  // used on the service's screen queue only

  void deliver(const std::shared_ptr<Routes>& self, CMSampleBufferRef buffer,
               StreamOutputType type);
  void stopWithError(NSError* error) { routes.fail(errorFrom(error)); }
};

}  // namespace
}  // namespace sharecap::platform::mac

using sharecap::platform::mac::Routes;

// The stream's output and delegate as ScreenCaptureKit sees them.
@interface SharecapStreamProxy : NSObject <SCStreamOutput, SCStreamDelegate> {
  std::shared_ptr<Routes>* _routes;
}
- (instancetype)initWithRoutes:(std::shared_ptr<Routes>)routes;
@end

@implementation SharecapStreamProxy
- (instancetype)initWithRoutes:(std::shared_ptr<Routes>)routes {
  if ((self = [super init])) _routes = new std::shared_ptr<Routes>(std::move(routes));
  return self;
}
- (void)dealloc {
  delete _routes;
  [super dealloc];
}
- (void)stream:(SCStream*)stream
    didOutputSampleBuffer:(CMSampleBufferRef)sampleBuffer
                   ofType:(SCStreamOutputType)type {
  (void)stream;
  // Only the outputs that the stream added reach the program: a type it never adds, or one it
  // did not add to this stream, finds no route.
  const auto kind = sharecap::platform::mac::outputTypeFrom(type);
  if (!kind) return;
  @autoreleasepool {
    (*_routes)->deliver(*_routes, sampleBuffer, *kind);
  }
}
- (void)stream:(SCStream*)stream didStopWithError:(NSError*)error {
  (void)stream;
  @autoreleasepool {
    (*_routes)->stopWithError(error);
  }
}
@end

namespace sharecap::platform::mac {
namespace {

class MacStream final : public Stream {
 public:
  MacStream(SCContentFilter* filter, SCStreamConfiguration* configuration, StreamDelegate& delegate,
            std::optional<Error> unavailable)
      : routes_(std::make_shared<Routes>(*this, delegate)), unavailable_(std::move(unavailable)) {
    proxy_ = [[SharecapStreamProxy alloc] initWithRoutes:routes_];
    if (filter != nil) {
      stream_ = [[SCStream alloc] initWithFilter:filter
                                   configuration:configuration
                                        delegate:proxy_];
    }
  }

  ~MacStream() override {
    routes_->routes.close();
    @autoreleasepool {
      [stream_ release];
      [proxy_ release];
      if (screenQueue_ != nullptr) dispatch_release(screenQueue_);
      if (audioQueue_ != nullptr) dispatch_release(audioQueue_);
    }
  }

  std::optional<Error> addStreamOutput(StreamOutput& output, StreamOutputType type,
                                       base::SerialQueue& queue) override {
    @autoreleasepool {
      if (stream_ == nil) return unavailable_;
      if (type == StreamOutputType::audio) {
        if (@available(macOS 13.0, *)) {
        } else {
          return backendError(2, "Capturing sound needs macOS 13 or later");
        }
      }
      dispatch_queue_t& serviceQueue =
          type == StreamOutputType::screen ? screenQueue_ : audioQueue_;
      if (serviceQueue == nullptr) {
        serviceQueue = dispatch_queue_create(queue.label().c_str(), DISPATCH_QUEUE_SERIAL);
      }
      routes_->routes.add(output, type, queue);
      NSError* error = nil;
      if (![stream_ addStreamOutput:proxy_
                               type:static_cast<SCStreamOutputType>(type)
                 sampleHandlerQueue:serviceQueue
                              error:&error]) {
        return error != nil ? errorFrom(error) : backendError(3, "The stream refused its output");
      }
      return std::nullopt;
    }
  }

  void startCapture(CompletionHandler handler) override {
    @autoreleasepool {
      if (stream_ == nil) {
        base::launchTask([handler = std::move(handler), error = unavailable_] { handler(error); });
        return;
      }
      const CompletionHandler done = std::move(handler);
      [stream_ startCaptureWithCompletionHandler:^(NSError* error) {
        @autoreleasepool {
          done(error != nil ? std::optional(errorFrom(error)) : std::nullopt);
        }
      }];
    }
  }

  void stopCapture(CompletionHandler handler) override {
    @autoreleasepool {
      if (stream_ == nil) {
        routes_->routes.close();
        base::launchTask([handler = std::move(handler)] { handler(std::nullopt); });
        return;
      }
      const CompletionHandler done = std::move(handler);
      const std::shared_ptr<Routes> routes = routes_;
      [stream_ stopCaptureWithCompletionHandler:^(NSError* error) {
        @autoreleasepool {
          routes->routes.close();
          done(error != nil ? std::optional(errorFrom(error)) : std::nullopt);
        }
      }];
    }
  }

 private:
  std::shared_ptr<Routes> routes_;
  std::optional<Error> unavailable_;  // why there is no stream, when there is none
  SharecapStreamProxy* proxy_ = nil;
  SCStream* stream_ = nil;
  dispatch_queue_t screenQueue_ = nullptr;
  dispatch_queue_t audioQueue_ = nullptr;
};

void Routes::deliver(const std::shared_ptr<Routes>& self, CMSampleBufferRef buffer,
                     StreamOutputType type) {
  std::shared_ptr<const SampleBuffer> sample;
  if (type == StreamOutputType::screen) {
    // Every screen frame the service delivers is numbered, the ones the program never sees too,
    // so that the changed areas of the next one are never counted from a frame it skipped.
    sample = std::make_shared<const SampleBuffer>(screenSampleFrom(buffer, numbering));
    if (!routes.has(type)) return;
  } else {
    if (!routes.has(type)) return;
    // While the program holds this many blocks, new sound is dropped: a consumer that keeps
    // blocks never makes the service's buffers pile up.
    if (heldBlocks.fetch_add(1) >= kAudioBlocksInFlight) {
      --heldBlocks;
      return;
    }
    std::shared_ptr<const void> held(this, [self](const void*) { --self->heldBlocks; });
    sample = std::make_shared<const SampleBuffer>(audioSampleFrom(buffer, std::move(held)));
  }
  routes.deliver(type, std::move(sample));
}

class ScreenCaptureKitService final : public CaptureService {
 public:
  void getShareableContent(bool excludingDesktopWindows, bool onScreenWindowsOnly,
                           ContentHandler handler) override {
    @autoreleasepool {
      const ContentHandler done = std::move(handler);
      ScreenCaptureKitService* service = this;
      [SCShareableContent
          getShareableContentExcludingDesktopWindows:excludingDesktopWindows ? YES : NO
                                 onScreenWindowsOnly:onScreenWindowsOnly ? YES : NO
                                   completionHandler:^(SCShareableContent* content,
                                                       NSError* error) {
                                     @autoreleasepool {
                                       if (error != nil) {
                                         done(std::nullopt, errorFrom(error));
                                       } else if (content != nil) {
                                         service->keep(content);
                                         done(contentFrom(content), std::nullopt);
                                       } else {
                                         done(std::nullopt, std::nullopt);
                                       }
                                     }
                                   }];
    }
  }

  std::shared_ptr<Stream> makeStream(const ContentFilter& filter,
                                     const StreamConfiguration& configuration,
                                     StreamDelegate& delegate) override {
    @autoreleasepool {
      SCShareableContent* snapshot = nil;
      {
        std::lock_guard lock(mutex_);
        snapshot = [[last_ retain] autorelease];
      }
      SCContentFilter* contentFilter = snapshot != nil ? filterFor(filter, snapshot) : nil;
      std::optional<Error> unavailable;
      if (contentFilter == nil) unavailable = backendError(1, "The content to capture is gone");
      return std::make_shared<MacStream>(contentFilter, configurationFor(configuration), delegate,
                                         std::move(unavailable));
    }
  }

 private:
  // Streams are made of the objects of the latest snapshot.
  void keep(SCShareableContent* content) {
    std::lock_guard lock(mutex_);
    [content retain];
    [last_ release];
    last_ = content;
  }

  std::mutex mutex_;
  SCShareableContent* last_ = nil;
};

}  // namespace

CaptureService& screenCaptureKitService() {
  static CaptureService* const service = new ScreenCaptureKitService;
  return *service;
}

}  // namespace sharecap::platform::mac
