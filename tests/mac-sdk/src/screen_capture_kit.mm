// The test SDK's ScreenCaptureKit: content, filters, configurations and streams served by a
// capture service of the core (the simulated one by default). Streams call their outputs back on
// the dispatch queues registered for them, from the service's threads, and their delegate on the
// screen queue.
#import <ScreenCaptureKit/ScreenCaptureKit.h>

#include <atomic>
#include <mutex>
#include <optional>
#include <vector>

#include "fake_internal.h"
#include "fake_sdk/world.h"
#include "platform/sim/environment_service.h"

namespace platform = sharecap::platform;
namespace detail = fake_sdk::detail;

SCStreamFrameInfo const SCStreamFrameInfoStatus = @"SCStreamUpdateFrameStatus";
SCStreamFrameInfo const SCStreamFrameInfoScaleFactor = @"SCStreamUpdateFrameScaleFactor";
SCStreamFrameInfo const SCStreamFrameInfoContentScale = @"SCStreamUpdateFrameContentScale";
SCStreamFrameInfo const SCStreamFrameInfoContentRect = @"SCStreamUpdateFrameContentRect";
SCStreamFrameInfo const SCStreamFrameInfoDirtyRects = @"SCStreamUpdateFrameDirtyRects";
NSString* const SCStreamErrorDomain = @"com.apple.ScreenCaptureKit.SCStreamErrorDomain";

namespace {

std::mutex serviceMutex;
platform::CaptureService* chosenService = nullptr;
std::atomic<bool> strayOutputTypes{false};
std::atomic<long> strayOutputs{0};

platform::CaptureService& service() {
  std::lock_guard lock(serviceMutex);
  if (chosenService == nullptr) chosenService = &platform::sim::environmentService();
  return *chosenService;
}

NSString* text(const std::string& value) { return [NSString stringWithUTF8String:value.c_str()]; }

std::string text(NSString* value) {
  return value == nil ? std::string() : std::string([value UTF8String]);
}

// Autoreleased, like the errors the system hands out. A refused permission is the stream-error
// domain's user-declined error, whatever the service named it.
NSError* makeError(const platform::Error& error) {
  const bool refused = isPermissionError(error);
  return [NSError
      errorWithDomain:refused ? SCStreamErrorDomain : text(error.domain)
                 code:refused ? SCStreamErrorUserDeclined : static_cast<NSInteger>(error.code)
             userInfo:@{NSLocalizedDescriptionKey : text(error.localizedDescription)}];
}

}  // namespace

// The system makes the content's objects itself; so does the test SDK, through an initializer
// that only it sees.
@interface SCRunningApplication ()
- (instancetype)initForService;
@end
@interface SCWindow ()
- (instancetype)initForService;
@end
@interface SCDisplay ()
- (instancetype)initForService;
@end
@interface SCShareableContent ()
- (instancetype)initForService;
@end

namespace fake_sdk {
void setService(platform::CaptureService& chosen) {
  std::lock_guard lock(serviceMutex);
  chosenService = &chosen;
}
void setStrayOutputTypes(bool on) { ::strayOutputTypes = on; }
long strayOutputs() { return ::strayOutputs; }
}  // namespace fake_sdk

@implementation SCRunningApplication
FAKE_SDK_COUNTED
- (instancetype)initForService {
  return [super init];
}
@synthesize bundleIdentifier = _bundleIdentifier;
@synthesize applicationName = _applicationName;
@synthesize processID = _processID;
- (void)dealloc {
  [_bundleIdentifier release];
  [_applicationName release];
  --detail::liveObjects;
  [super dealloc];
}
@end

@implementation SCWindow
FAKE_SDK_COUNTED
- (instancetype)initForService {
  return [super init];
}
@synthesize windowID = _windowID;
@synthesize frame = _frame;
@synthesize title = _title;
@synthesize windowLayer = _windowLayer;
@synthesize owningApplication = _owningApplication;
@synthesize onScreen = _onScreen;
- (void)dealloc {
  [_title release];
  [_owningApplication release];
  --detail::liveObjects;
  [super dealloc];
}
@end

@implementation SCDisplay
FAKE_SDK_COUNTED
- (instancetype)initForService {
  return [super init];
}
@synthesize displayID = _displayID;
@synthesize width = _width;
@synthesize height = _height;
@synthesize frame = _frame;
- (void)dealloc {
  --detail::liveObjects;
  [super dealloc];
}
@end

static SCRunningApplication* makeApplication(const platform::RunningApplication& from) {
  SCRunningApplication* application = [[SCRunningApplication alloc] initForService];
  application->_processID = from.processID;
  application->_applicationName = [text(from.applicationName) retain];
  application->_bundleIdentifier = [@"" retain];
  return [application autorelease];
}

static SCShareableContent* makeContent(const platform::ShareableContent& from) {
  NSMutableArray* displays = [NSMutableArray array];
  for (const auto& d : from.displays) {
    SCDisplay* display = [[SCDisplay alloc] initForService];
    display->_displayID = d.displayID;
    display->_width = static_cast<NSInteger>(d.width);
    display->_height = static_cast<NSInteger>(d.height);
    display->_frame =
        CGRectMake(0, 0, static_cast<CGFloat>(d.width), static_cast<CGFloat>(d.height));
    [displays addObject:display];
    [display release];
  }
  NSMutableArray* windows = [NSMutableArray array];
  for (const auto& w : from.windows) {
    SCWindow* window = [[SCWindow alloc] initForService];
    window->_windowID = w.windowID;
    window->_frame = CGRectMake(w.frame.x, w.frame.y, w.frame.width, w.frame.height);
    window->_title = w.title ? [text(*w.title) retain] : nil;
    window->_windowLayer = static_cast<NSInteger>(w.windowLayer);
    window->_owningApplication =
        w.owningApplication ? [makeApplication(*w.owningApplication) retain] : nil;
    window->_onScreen = YES;
    [windows addObject:window];
    [window release];
  }
  NSMutableArray* applications = [NSMutableArray array];
  for (const auto& a : from.applications) [applications addObject:makeApplication(a)];
  SCShareableContent* content = [[SCShareableContent alloc] initForService];
  content->_displays = [displays retain];
  content->_windows = [windows retain];
  content->_applications = [applications retain];
  return [content autorelease];
}

@implementation SCShareableContent
FAKE_SDK_COUNTED
- (instancetype)initForService {
  return [super init];
}
@synthesize windows = _windows;
@synthesize displays = _displays;
@synthesize applications = _applications;
+ (void)getShareableContentExcludingDesktopWindows:(BOOL)excludeDesktopWindows
                               onScreenWindowsOnly:(BOOL)onScreenWindowsOnly
                                 completionHandler:
                                     (void (^)(SCShareableContent*, NSError*))handler {
  detail::checkPool();
  auto copy = Block_copy(handler);
  service().getShareableContent(excludeDesktopWindows, onScreenWindowsOnly,
                                [copy](std::optional<platform::ShareableContent> content,
                                       std::optional<platform::Error> error) {
                                  @autoreleasepool {
                                    copy(content ? makeContent(*content) : nil,
                                         error ? makeError(*error) : nil);
                                  }
                                  Block_release(copy);
                                });
}
- (void)dealloc {
  [_windows release];
  [_displays release];
  [_applications release];
  --detail::liveObjects;
  [super dealloc];
}
@end

@implementation SCContentFilter
FAKE_SDK_COUNTED
- (instancetype)initWithDesktopIndependentWindow:(SCWindow*)window {
  detail::checkPool();
  if ((self = [super init])) _window = [window retain];
  return self;
}
- (instancetype)initWithDisplay:(SCDisplay*)display
                   applications:(NSArray*)applications
                      excluding:(BOOL)excluding
               exceptingWindows:(NSArray*)exceptingWindows {
  detail::checkPool();
  if ((self = [super init])) {
    _display = [display retain];
    _applications = [applications copy];
    _excludingApplications = excluding;
    _exceptingWindows = [exceptingWindows copy];
  }
  return self;
}
- (instancetype)initWithDisplay:(SCDisplay*)display
          includingApplications:(NSArray*)applications
               exceptingWindows:(NSArray*)exceptingWindows {
  return [self initWithDisplay:display
                  applications:applications
                     excluding:NO
              exceptingWindows:exceptingWindows];
}
- (instancetype)initWithDisplay:(SCDisplay*)display
          excludingApplications:(NSArray*)applications
               exceptingWindows:(NSArray*)exceptingWindows {
  return [self initWithDisplay:display
                  applications:applications
                     excluding:YES
              exceptingWindows:exceptingWindows];
}
- (void)dealloc {
  [_window release];
  [_display release];
  [_applications release];
  [_exceptingWindows release];
  --detail::liveObjects;
  [super dealloc];
}
@end

@implementation SCStreamConfiguration
FAKE_SDK_COUNTED
@synthesize width = _width;
@synthesize height = _height;
@synthesize minimumFrameInterval = _minimumFrameInterval;
@synthesize pixelFormat = _pixelFormat;
@synthesize showsCursor = _showsCursor;
@synthesize queueDepth = _queueDepth;
@synthesize capturesAudio = _capturesAudio;
@synthesize sampleRate = _sampleRate;
@synthesize channelCount = _channelCount;
@synthesize excludesCurrentProcessAudio = _excludesCurrentProcessAudio;
- (instancetype)init {
  detail::checkPool();
  if ((self = [super init])) {
    const platform::StreamConfiguration defaults;
    _width = static_cast<size_t>(defaults.width);
    _height = static_cast<size_t>(defaults.height);
    _minimumFrameInterval =
        CMTimeMake(defaults.minimumFrameInterval.value, defaults.minimumFrameInterval.timescale);
    _pixelFormat = defaults.pixelFormat;
    _showsCursor = defaults.showsCursor;
    _queueDepth = defaults.queueDepth;
    _capturesAudio = defaults.capturesAudio;
    _sampleRate = defaults.sampleRate;
    _channelCount = defaults.channelCount;
  }
  return self;
}
- (void)dealloc {
  --detail::liveObjects;
  [super dealloc];
}
@end

static platform::Window windowOf(SCWindow* w) {
  platform::Window window;
  window.windowID = w->_windowID;
  window.frame = {w->_frame.origin.x, w->_frame.origin.y, w->_frame.size.width,
                  w->_frame.size.height};
  if (w->_title != nil) window.title = text(w->_title);
  window.windowLayer = w->_windowLayer;
  if (SCRunningApplication* owner = w->_owningApplication) {
    window.owningApplication =
        platform::RunningApplication{owner->_processID, text(owner->_applicationName)};
  }
  return window;
}

static platform::ContentFilter filterOf(SCContentFilter* f) {
  if (f->_window != nil) return platform::DesktopIndependentWindowFilter{windowOf(f->_window)};
  platform::DisplayFilter filter;
  if (f->_display != nil) {
    filter.display = {f->_display->_displayID, f->_display->_width, f->_display->_height};
  }
  filter.rule = f->_excludingApplications ? platform::ApplicationRule::excluding
                                          : platform::ApplicationRule::including;
  for (SCRunningApplication* a in f->_applications) {
    filter.applications.push_back({a->_processID, text(a->_applicationName)});
  }
  for (SCWindow* w in f->_exceptingWindows) filter.exceptingWindows.push_back(windowOf(w));
  return filter;
}

static platform::StreamConfiguration configurationOf(SCStreamConfiguration* c) {
  platform::StreamConfiguration configuration;
  configuration.width = static_cast<std::int64_t>(c->_width);
  configuration.height = static_cast<std::int64_t>(c->_height);
  configuration.minimumFrameInterval = {c->_minimumFrameInterval.value,
                                        c->_minimumFrameInterval.timescale};
  configuration.pixelFormat = c->_pixelFormat;
  configuration.showsCursor = c->_showsCursor;
  configuration.queueDepth = static_cast<std::int32_t>(c->_queueDepth);
  configuration.capturesAudio = c->_capturesAudio;
  configuration.sampleRate = static_cast<std::int32_t>(c->_sampleRate);
  configuration.channelCount = static_cast<std::int32_t>(c->_channelCount);
  return configuration;
}

// What an SCStream holds of the service's stream. The service calls it on the registered queues'
// threads; it calls the stream's outputs and delegate there, until the stream is stopped or gone.
struct FakeStreamState final : platform::StreamOutput, platform::StreamDelegate {
  struct Route {
    id<SCStreamOutput> output = nil;  // not retained, as the system does not
    dispatch_queue_t queue = nullptr;
  };

  SCStream* owner = nil;                // not retained: the stream owns this state
  id<SCStreamDelegate> delegate = nil;  // not retained, like the system's weak delegate
  std::shared_ptr<platform::Stream> stream;
  std::mutex mutex;  // held while an output or the delegate is called
  bool gone = false;
  bool stopped = false;
  Route screen;
  Route audio;

  ~FakeStreamState() override {
    if (screen.queue) dispatch_release(screen.queue);
    if (audio.queue) dispatch_release(audio.queue);
  }

  void didOutputSampleBuffer(platform::Stream&, const platform::SampleBuffer& sample,
                             platform::StreamOutputType type) override {
    std::lock_guard lock(mutex);
    const Route& route = type == platform::StreamOutputType::screen ? screen : audio;
    if (gone || stopped || route.output == nil) return;
    if (![route.output respondsToSelector:@selector(stream:didOutputSampleBuffer:ofType:)]) return;
    @autoreleasepool {
      CMSampleBufferRef buffer = fake_sdk::makeSampleBuffer(sample);
      [route.output stream:owner
          didOutputSampleBuffer:buffer
                         ofType:static_cast<SCStreamOutputType>(type)];
      if (strayOutputTypes && type == platform::StreamOutputType::screen) {
        for (const SCStreamOutputType stray :
             {SCStreamOutputTypeAudio, SCStreamOutputTypeMicrophone}) {
          if (stray == SCStreamOutputTypeAudio && audio.output != nil) continue;
          ++::strayOutputs;
          [route.output stream:owner didOutputSampleBuffer:buffer ofType:stray];
        }
      }
      CFRelease(buffer);
    }
  }

  void didStopWithError(platform::Stream&, const platform::Error& error) override {
    std::lock_guard lock(mutex);
    if (gone || stopped || ![delegate respondsToSelector:@selector(stream:didStopWithError:)])
      return;
    @autoreleasepool {
      [delegate stream:owner didStopWithError:makeError(error)];
    }
  }
};

@implementation SCStream
FAKE_SDK_COUNTED
- (instancetype)initWithFilter:(SCContentFilter*)filter
                 configuration:(SCStreamConfiguration*)configuration
                      delegate:(id<SCStreamDelegate>)delegate {
  detail::checkPool();
  if ((self = [super init])) {
    _state = new FakeStreamState;
    _state->owner = self;
    _state->delegate = delegate;
    _state->stream =
        service().makeStream(filterOf(filter), configurationOf(configuration), *_state);
  }
  return self;
}

- (BOOL)addStreamOutput:(id<SCStreamOutput>)output
                   type:(SCStreamOutputType)type
     sampleHandlerQueue:(dispatch_queue_t)queue
                  error:(NSError**)error {
  detail::checkPool();
  if (queue == nullptr)
    queue = dispatch_queue_create("com.apple.ScreenCaptureKit.output", DISPATCH_QUEUE_SERIAL);
  else
    dispatch_retain(queue);
  const auto kind = static_cast<platform::StreamOutputType>(type);
  {
    std::lock_guard lock(_state->mutex);
    auto& route = kind == platform::StreamOutputType::screen ? _state->screen : _state->audio;
    if (route.queue) dispatch_release(route.queue);
    route = {output, queue};
  }
  if (auto refused = _state->stream->addStreamOutput(*_state, kind, detail::serialQueue(queue))) {
    if (error != nullptr) *error = makeError(*refused);
    return NO;
  }
  return YES;
}

- (void)startCaptureWithCompletionHandler:(void (^)(NSError*))handler {
  detail::checkPool();
  auto copy = Block_copy(handler);
  SCStream* stream = [self retain];  // kept until the handler has run, as the system does
  _state->stream->startCapture([copy, stream](std::optional<platform::Error> error) {
    @autoreleasepool {
      if (copy != nullptr) copy(error ? makeError(*error) : nil);
      Block_release(copy);
      [stream release];
    }
  });
}

- (void)stopCaptureWithCompletionHandler:(void (^)(NSError*))handler {
  detail::checkPool();
  auto copy = Block_copy(handler);
  SCStream* stream = [self retain];
  FakeStreamState* state = _state;
  _state->stream->stopCapture([copy, stream, state](std::optional<platform::Error> error) {
    {
      // From here on no output or delegate is called; one being called is waited for.
      std::lock_guard lock(state->mutex);
      state->stopped = true;
    }
    @autoreleasepool {
      if (copy != nullptr) copy(error ? makeError(*error) : nil);
      Block_release(copy);
      [stream release];
    }
  });
}

- (void)dealloc {
  FakeStreamState* state = _state;
  {
    std::lock_guard lock(state->mutex);
    state->gone = true;
  }
  // The service may still run a delivery that holds its stream; the state goes only once each
  // registered queue has finished the block in hand.
  state->stream.reset();
  std::vector<dispatch_queue_t> queues;
  if (state->screen.queue) queues.push_back(state->screen.queue);
  if (state->audio.queue) queues.push_back(state->audio.queue);
  if (queues.empty()) {
    delete state;
  } else {
    auto remaining = std::make_shared<std::atomic<int>>(static_cast<int>(queues.size()));
    for (dispatch_queue_t queue : queues) {
      detail::serialQueue(queue).async([state, remaining] {
        if (--*remaining == 0) delete state;
      });
    }
  }
  --detail::liveObjects;
  [super dealloc];
}
@end
