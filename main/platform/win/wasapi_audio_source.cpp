// The system's sound from the Windows audio engine (WASAPI): loopback of the default render
// endpoint, the parent's process tree left out through process loopback where Windows has it.
#include "platform/win/wasapi_audio_source.h"

#include <windows.h>
// After windows.h, which they need.
#include <audioclient.h>
#include <mmdeviceapi.h>
#include <objbase.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "platform/win/wasapi_format.h"

namespace sharecap::platform::win {

namespace {

using namespace std::chrono_literals;

// Each block holds 10 ms of sound; the source lends out at most 320 ms of them at once.
constexpr std::int64_t kBlockMs = 10;
constexpr std::size_t kBlocksInFlight = 32;
// The engine's buffer (in 100 ns units): 100 ms, read every kPollMs or when the engine says so.
constexpr REFERENCE_TIME kBufferDuration = 1000000;
constexpr DWORD kPollMs = 10;
// How long opening, activating, starting and stopping may take before the source gives up.
constexpr DWORD kActivationBoundMs = 5000;
constexpr auto kAnswerBound = 10s;
// A stream that runs all the time and delivers nothing for this long has stopped: the engine (or
// under wine, the sound server behind it) went away without a word. Wine's pulse driver
// delivers a sink's monitor that has been idle up to 2 s late.
constexpr auto kStallBound = 5s;
// A packet's recording time further than this from now (2 s, in 100 ns units) is not believed.
constexpr std::int64_t kPlausibleAge = 2 * 10000000;
// Process loopback of a process tree came with this build of Windows 10.
constexpr DWORD kProcessLoopbackBuild = 20348;

// The parameters of ActivateAudioInterfaceAsync for a process loopback, as the Windows SDK
// documents them (mingw-w64 declares none of them): an activation type, then the loopback's
// target process and mode.
enum ActivationType : std::int32_t { kActivationDefault = 0, kActivationProcessLoopback = 1 };
enum ProcessLoopbackMode : std::int32_t { kIncludeTargetTree = 0, kExcludeTargetTree = 1 };
struct ProcessLoopbackParams {
  DWORD targetProcessId;
  ProcessLoopbackMode mode;
};
struct ActivationParams {
  ActivationType type;
  ProcessLoopbackParams processLoopback;
};
// The documented layout: 4 bytes of type, then the loopback's 8, no padding.
static_assert(sizeof(ProcessLoopbackParams) == 8 && offsetof(ProcessLoopbackParams, mode) == 4);
static_assert(sizeof(ActivationParams) == 12 && offsetof(ActivationParams, processLoopback) == 4);
// The virtual device that a process loopback is activated on.
constexpr const wchar_t* kProcessLoopbackDevice = L"VAD\\Process_Loopback";
using ActivateAsync = HRESULT(WINAPI*)(LPCWSTR, REFIID, PROPVARIANT*,
                                       IActivateAudioInterfaceCompletionHandler*,
                                       IActivateAudioInterfaceAsyncOperation**);

// A reference to a COM object, released when it goes.
template <typename T>
class ComPtr {
 public:
  ComPtr() = default;
  ~ComPtr() { reset(); }
  ComPtr(ComPtr&& other) noexcept : p_(std::exchange(other.p_, nullptr)) {}
  ComPtr& operator=(ComPtr&& other) noexcept {
    if (this != &other) {
      reset();
      p_ = std::exchange(other.p_, nullptr);
    }
    return *this;
  }
  ComPtr(const ComPtr&) = delete;
  ComPtr& operator=(const ComPtr&) = delete;

  T* get() const { return p_; }
  T* operator->() const { return p_; }
  explicit operator bool() const { return p_ != nullptr; }
  T** put() {
    reset();
    return &p_;
  }
  void** putVoid() { return reinterpret_cast<void**>(put()); }
  void reset() {
    if (p_ != nullptr) std::exchange(p_, nullptr)->Release();
  }

 private:
  T* p_ = nullptr;
};

struct HandleClose {
  void operator()(HANDLE handle) const { CloseHandle(handle); }
};
using Handle = std::unique_ptr<void, HandleClose>;

struct TaskMemFree {
  void operator()(void* memory) const { CoTaskMemFree(memory); }
};

// The names of the engine's own codes, for which the system has no text.
const char* codeName(HRESULT code) {
  switch (code) {
    case AUDCLNT_E_NOT_INITIALIZED:
      return "AUDCLNT_E_NOT_INITIALIZED";
    case AUDCLNT_E_WRONG_ENDPOINT_TYPE:
      return "AUDCLNT_E_WRONG_ENDPOINT_TYPE";
    case AUDCLNT_E_DEVICE_INVALIDATED:
      return "AUDCLNT_E_DEVICE_INVALIDATED";
    case AUDCLNT_E_UNSUPPORTED_FORMAT:
      return "AUDCLNT_E_UNSUPPORTED_FORMAT";
    case AUDCLNT_E_DEVICE_IN_USE:
      return "AUDCLNT_E_DEVICE_IN_USE";
    case AUDCLNT_E_ENDPOINT_CREATE_FAILED:
      return "AUDCLNT_E_ENDPOINT_CREATE_FAILED";
    case AUDCLNT_E_SERVICE_NOT_RUNNING:
      return "AUDCLNT_E_SERVICE_NOT_RUNNING";
    case AUDCLNT_E_RESOURCES_INVALIDATED:
      return "AUDCLNT_E_RESOURCES_INVALIDATED";
    default:
      return nullptr;
  }
}

std::string utf8(const wchar_t* text, int length) {
  const int size = WideCharToMultiByte(CP_UTF8, 0, text, length, nullptr, 0, nullptr, nullptr);
  std::string out(static_cast<std::size_t>(std::max(size, 0)), '\0');
  if (size > 0) WideCharToMultiByte(CP_UTF8, 0, text, length, out.data(), size, nullptr, nullptr);
  return out;
}

// The system's text for `code` (or the code's name), with the code itself.
Error systemError(HRESULT code) {
  std::string text;
  wchar_t* message = nullptr;
  const DWORD length = FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
      nullptr, static_cast<DWORD>(code), 0, reinterpret_cast<wchar_t*>(&message), 0, nullptr);
  if (length > 0 && message != nullptr) text = utf8(message, static_cast<int>(length));
  if (message != nullptr) LocalFree(message);
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ')) {
    text.pop_back();
  }
  if (text.empty()) text = codeName(code) != nullptr ? codeName(code) : "HRESULT";
  char hex[16];
  std::snprintf(hex, sizeof hex, "0x%08lX", static_cast<unsigned long>(code));
  const auto number = static_cast<std::uint32_t>(code);
  return Error{std::string(kWasapiErrorDomain), number, text + " (" + hex + ")"};
}

// The build number of the running Windows, as the kernel says it (GetVersionEx says what the
// program's manifest allows); 0 when it cannot be had.
DWORD windowsBuild() {
  using GetVersion = LONG(WINAPI*)(OSVERSIONINFOW*);
  const HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
  if (ntdll == nullptr) return 0;
  // Through void (*)(), which converts to any function pointer type without a warning.
  const auto get = reinterpret_cast<GetVersion>(
      reinterpret_cast<void (*)()>(GetProcAddress(ntdll, "RtlGetVersion")));
  OSVERSIONINFOW info{};
  info.dwOSVersionInfoSize = sizeof info;
  if (get == nullptr || get(&info) != 0 || info.dwMajorVersion < 10) return 0;
  return info.dwBuildNumber;
}

// Told when an activation has finished. Agile: the system may call it on any thread.
class ActivationHandler final : public IActivateAudioInterfaceCompletionHandler,
                                public IAgileObject {
 public:
  ActivationHandler() : done_(CreateEventW(nullptr, TRUE, FALSE, nullptr)) {}

  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** out) override {
    if (out == nullptr) return E_POINTER;
    if (iid == __uuidof(IUnknown) || iid == __uuidof(IActivateAudioInterfaceCompletionHandler)) {
      *out = static_cast<IActivateAudioInterfaceCompletionHandler*>(this);
    } else if (iid == __uuidof(IAgileObject)) {
      *out = static_cast<IAgileObject*>(this);
    } else {
      *out = nullptr;
      return E_NOINTERFACE;
    }
    AddRef();
    return S_OK;
  }
  ULONG STDMETHODCALLTYPE AddRef() override { return ++references_; }
  ULONG STDMETHODCALLTYPE Release() override {
    const ULONG left = --references_;
    if (left == 0) delete this;
    return left;
  }
  HRESULT STDMETHODCALLTYPE ActivateCompleted(IActivateAudioInterfaceAsyncOperation*) override {
    if (done_) SetEvent(done_.get());
    return S_OK;
  }

  bool wait(DWORD milliseconds) const {
    return done_ && WaitForSingleObject(done_.get(), milliseconds) == WAIT_OBJECT_0;
  }

 private:
  ~ActivationHandler() = default;
  std::atomic<ULONG> references_{1};
  Handle done_;
};

// An audio client of the loopback of every process but `pid`'s tree; null where Windows has none.
ComPtr<IAudioClient> activateProcessLoopback(DWORD pid) {
  ComPtr<IAudioClient> client;
  const HMODULE library = LoadLibraryW(L"mmdevapi.dll");
  if (library == nullptr) return client;
  const auto activate = reinterpret_cast<ActivateAsync>(
      reinterpret_cast<void (*)()>(GetProcAddress(library, "ActivateAudioInterfaceAsync")));
  if (activate == nullptr) return client;
  ActivationParams params{};
  params.type = kActivationProcessLoopback;
  params.processLoopback.targetProcessId = pid;
  params.processLoopback.mode = kExcludeTargetTree;
  PROPVARIANT value{};
  value.vt = VT_BLOB;
  value.blob.cbSize = sizeof params;
  value.blob.pBlobData = reinterpret_cast<BYTE*>(&params);
  auto* handler = new ActivationHandler();
  ComPtr<IActivateAudioInterfaceAsyncOperation> operation;
  const HRESULT started =
      activate(kProcessLoopbackDevice, __uuidof(IAudioClient), &value, handler, operation.put());
  HRESULT result = E_FAIL;
  ComPtr<IUnknown> activated;
  if (SUCCEEDED(started) && operation && handler->wait(kActivationBoundMs)) {
    if (FAILED(operation->GetActivateResult(&result, activated.put()))) result = E_FAIL;
  }
  handler->Release();  // a late completion still finds it: the operation holds a reference
  if (SUCCEEDED(result) && activated) {
    activated->QueryInterface(__uuidof(IAudioClient), client.putVoid());
  }
  return client;
}

// The engine's stream and everything it needs. It lives on the source's own thread, in that
// thread's multithreaded apartment, and is used from no other.
class EngineStream {
 public:
  std::optional<Error> open(const AudioSourceSettings& settings, WasapiEndpoint endpoint);
  HRESULT start();
  // Hands each packet the engine holds to `take(data, frames, recorded)`: data null for silence,
  // `recorded` the time its first frame was recorded, in 100 ns units of the performance counter.
  template <typename Take>
  HRESULT read(Take take);
  // Tops up the silent stream that keeps the render endpoint running.
  void keepRunning();
  void stop();

  HANDLE ready() const { return ready_.get(); }
  // Whether packets come all the time, silent ones too: a capture endpoint's, or a plain
  // loopback's while our silent stream keeps the endpoint running.
  bool continuous() const { return !loopback_ || silence_; }
  const SoundFormat& format() const { return format_; }

 private:
  HRESULT initialize(IAudioClient& client, DWORD flags, const SoundFormat& format,
                     bool extensible = true);
  HRESULT openEndpoint(const AudioSourceSettings& settings, bool loopback);
  bool openProcessLoopback(const AudioSourceSettings& settings, DWORD pid);
  void openSilence();

  Handle ready_;
  ComPtr<IMMDevice> device_;
  ComPtr<IAudioClient> client_;
  ComPtr<IAudioCaptureClient> capture_;
  ComPtr<IAudioClient> silenceClient_;
  ComPtr<IAudioRenderClient> silence_;
  UINT32 silenceFrames_ = 0;
  SoundFormat format_;
  bool loopback_ = false;
};

std::optional<Error> EngineStream::open(const AudioSourceSettings& settings,
                                        WasapiEndpoint endpoint) {
  ready_.reset(CreateEventW(nullptr, FALSE, FALSE, nullptr));
  if (!ready_) return systemError(HRESULT_FROM_WIN32(GetLastError()));
  ComPtr<IMMDeviceEnumerator> enumerator;
  HRESULT result = CoCreateInstance(__uuidof(MMDeviceEnumerator), nullptr, CLSCTX_ALL,
                                    __uuidof(IMMDeviceEnumerator), enumerator.putVoid());
  if (FAILED(result)) return systemError(result);
  const bool loopback = endpoint == WasapiEndpoint::renderLoopback;
  loopback_ = loopback;
  result =
      enumerator->GetDefaultAudioEndpoint(loopback ? eRender : eCapture, eConsole, device_.put());
  if (FAILED(result)) return systemError(result);
  const pid_t excluded = settings.excludedProcesses.empty() ? 0 : settings.excludedProcesses[0];
  const bool leaveOut = loopback && excluded > 0 && windowsBuild() >= kProcessLoopbackBuild;
  // A process loopback delivers nothing while the processes it hears are silent (so it is not
  // continuous), and needs no silent stream: that stream would be ours, a descendant of the
  // excluded parent.
  if (leaveOut && openProcessLoopback(settings, static_cast<DWORD>(excluded)) &&
      SUCCEEDED(client_->GetService(__uuidof(IAudioCaptureClient), capture_.putVoid()))) {
    return std::nullopt;
  }
  result = openEndpoint(settings, loopback);
  if (FAILED(result)) return systemError(result);
  result = client_->GetService(__uuidof(IAudioCaptureClient), capture_.putVoid());
  if (FAILED(result)) return systemError(result);
  if (loopback) openSilence();
  return std::nullopt;
}

HRESULT EngineStream::initialize(IAudioClient& client, DWORD flags, const SoundFormat& format,
                                 bool extensible) {
  const std::vector<std::uint8_t> bytes = waveFormatBytes(format, extensible);
  const auto* wave = reinterpret_cast<const WAVEFORMATEX*>(bytes.data());
  HRESULT result =
      client.Initialize(AUDCLNT_SHAREMODE_SHARED, flags | AUDCLNT_STREAMFLAGS_EVENTCALLBACK,
                        kBufferDuration, 0, wave, nullptr);
  if (SUCCEEDED(result)) result = client.SetEventHandle(ready_.get());
  if (SUCCEEDED(result)) format_ = format;
  return result;
}

// The stream of the endpoint: in the settings' format where the engine converts to it, else in
// the engine's mix format, which the source converts.
HRESULT EngineStream::openEndpoint(const AudioSourceSettings& settings, bool loopback) {
  const DWORD flags = loopback ? AUDCLNT_STREAMFLAGS_LOOPBACK : 0;
  const SoundFormat wanted =
      packedFormat(SampleType::float32, static_cast<std::uint32_t>(settings.sampleRate),
                   static_cast<std::uint32_t>(settings.channelCount));
  HRESULT result =
      device_->Activate(__uuidof(IAudioClient), CLSCTX_ALL, nullptr, client_.putVoid());
  if (FAILED(result)) return result;
  const DWORD converting =
      AUDCLNT_STREAMFLAGS_AUTOCONVERTPCM | AUDCLNT_STREAMFLAGS_SRC_DEFAULT_QUALITY;
  if (SUCCEEDED(initialize(*client_.get(), flags | converting, wanted))) return S_OK;
  // A client whose initialization failed is not tried again: a new one takes the mix format.
  result = device_->Activate(__uuidof(IAudioClient), CLSCTX_ALL, nullptr, client_.putVoid());
  if (FAILED(result)) return result;
  WAVEFORMATEX* raw = nullptr;
  result = client_->GetMixFormat(&raw);
  if (FAILED(result)) return result;
  const std::unique_ptr<WAVEFORMATEX, TaskMemFree> mix(raw);
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(mix.get());
  const auto format = describeWaveFormat({bytes, sizeof(WAVEFORMATEX) + mix->cbSize});
  if (!format) return AUDCLNT_E_UNSUPPORTED_FORMAT;
  result = client_->Initialize(AUDCLNT_SHAREMODE_SHARED, flags | AUDCLNT_STREAMFLAGS_EVENTCALLBACK,
                               kBufferDuration, 0, mix.get(), nullptr);
  if (SUCCEEDED(result)) result = client_->SetEventHandle(ready_.get());
  if (SUCCEEDED(result)) format_ = *format;
  return result;
}

// A process loopback has no mix format of its own: it is asked for 16-bit integers at the
// settings' rate in a plain WAVEFORMATEX, the documented way (all the program sends on is 16 bits),
// or else for floats. False when Windows gives none.
bool EngineStream::openProcessLoopback(const AudioSourceSettings& settings, DWORD pid) {
  const auto rate = static_cast<std::uint32_t>(settings.sampleRate);
  const auto channels = static_cast<std::uint32_t>(settings.channelCount);
  for (const SampleType type : {SampleType::int16, SampleType::float32}) {
    ComPtr<IAudioClient> client = activateProcessLoopback(pid);
    if (!client) return false;
    const DWORD flags = AUDCLNT_STREAMFLAGS_LOOPBACK | AUDCLNT_STREAMFLAGS_AUTOCONVERTPCM;
    const bool extensible = type != SampleType::int16;
    if (SUCCEEDED(
            initialize(*client.get(), flags, packedFormat(type, rate, channels), extensible))) {
      client_ = std::move(client);
      return true;
    }
  }
  return false;
}

// The render endpoint delivers no loopback packets while nothing plays: a silent stream of our own
// keeps it running. Without it the sound only has gaps, so its failures are no error.
void EngineStream::openSilence() {
  ComPtr<IAudioClient> client;
  if (FAILED(device_->Activate(__uuidof(IAudioClient), CLSCTX_ALL, nullptr, client.putVoid()))) {
    return;
  }
  WAVEFORMATEX* raw = nullptr;
  if (FAILED(client->GetMixFormat(&raw))) return;
  const std::unique_ptr<WAVEFORMATEX, TaskMemFree> mix(raw);
  ComPtr<IAudioRenderClient> render;
  if (FAILED(client->Initialize(AUDCLNT_SHAREMODE_SHARED, 0, kBufferDuration, 0, mix.get(),
                                nullptr)) ||
      FAILED(client->GetBufferSize(&silenceFrames_)) ||
      FAILED(client->GetService(__uuidof(IAudioRenderClient), render.putVoid()))) {
    return;
  }
  silenceClient_ = std::move(client);
  silence_ = std::move(render);
}

HRESULT EngineStream::start() {
  keepRunning();
  if (silenceClient_ && FAILED(silenceClient_->Start())) {
    silence_.reset();
    silenceClient_.reset();
  }
  return client_->Start();
}

template <typename Take>
HRESULT EngineStream::read(Take take) {
  for (;;) {
    UINT32 packet = 0;
    HRESULT result = capture_->GetNextPacketSize(&packet);
    if (FAILED(result) || packet == 0) return result;
    BYTE* data = nullptr;
    UINT32 frames = 0;
    DWORD flags = 0;
    UINT64 recorded = 0;
    result = capture_->GetBuffer(&data, &frames, &flags, nullptr, &recorded);
    if (result == AUDCLNT_S_BUFFER_EMPTY) return S_OK;
    if (FAILED(result)) return result;
    take((flags & AUDCLNT_BUFFERFLAGS_SILENT) != 0 ? nullptr : data, frames, recorded);
    result = capture_->ReleaseBuffer(frames);
    if (FAILED(result)) return result;
  }
}

void EngineStream::keepRunning() {
  if (!silence_) return;
  UINT32 padding = 0;
  BYTE* data = nullptr;
  if (FAILED(silenceClient_->GetCurrentPadding(&padding)) || padding >= silenceFrames_) return;
  const UINT32 frames = silenceFrames_ - padding;
  if (SUCCEEDED(silence_->GetBuffer(frames, &data))) {
    silence_->ReleaseBuffer(frames, AUDCLNT_BUFFERFLAGS_SILENT);
  }
}

void EngineStream::stop() {
  if (client_) client_->Stop();
  if (silenceClient_) silenceClient_->Stop();
}

// What the source and its thread share; the thread holds it too, so a thread that the source had
// to leave behind (a system call that never returned) finds it still there.
struct Core {
  AudioSourceSettings settings;
  WasapiEndpoint endpoint = WasapiEndpoint::renderLoopback;
  Handle wake{CreateEventW(nullptr, FALSE, FALSE, nullptr)};

  std::mutex mutex;
  std::condition_variable answered;
  // Guarded by `mutex`.
  bool opened = false;
  bool startAsked = false;
  bool started = false;
  bool stopAsked = false;
  bool ended = false;  // the thread has finished
  std::optional<Error> openError;
  std::optional<Error> startError;
  std::optional<Error> failure;  // why the stream ended by itself
  bool delivering = false;       // the callbacks may run
  std::function<void(std::shared_ptr<const SampleBuffer>)> deliver;
  std::function<void(const Error&)> failed;
};

// The performance counter now, in 100 ns units.
std::int64_t clockNow() {
  LARGE_INTEGER counter{};
  LARGE_INTEGER frequency{};
  QueryPerformanceCounter(&counter);
  QueryPerformanceFrequency(&frequency);
  const std::int64_t perSecond = std::max<std::int64_t>(frequency.QuadPart, 1);
  return counter.QuadPart / perSecond * 10000000 +
         counter.QuadPart % perSecond * 10000000 / perSecond;
}

// Reads the engine's packets as they come, turns them into blocks (silence put in where it sent
// nothing) and delivers them, until the source stops or the stream fails.
void pump(Core& core, EngineStream& stream) {
  const auto channels = static_cast<std::uint32_t>(core.settings.channelCount);
  const auto rate = static_cast<std::uint32_t>(core.settings.sampleRate);
  SoundConverter converter(stream.format(), rate, channels);
  GapFiller gaps(stream.format().rate);
  SoundBlocks blocks(rate * kBlockMs / 1000, channels, kBlocksInFlight);
  std::vector<float> converted;
  const auto send = [&] {
    std::lock_guard lock(core.mutex);
    if (core.delivering) blocks.push(converted, core.deliver);
    converted.clear();
  };
  const HANDLE events[] = {core.wake.get(), stream.ready()};
  auto lastPacket = std::chrono::steady_clock::now();
  for (;;) {
    WaitForMultipleObjects(2, events, FALSE, kPollMs);
    if (std::lock_guard lock(core.mutex); core.stopAsked) break;
    const auto now = std::chrono::steady_clock::now();
    const std::int64_t clock = clockNow();
    bool came = false;
    HRESULT result = stream.read([&](const BYTE* data, UINT32 frames, UINT64 recorded) {
      came = true;
      lastPacket = now;
      // A time the engine cannot mean (none, or far from now) anchors nothing.
      const auto at = static_cast<std::int64_t>(recorded);
      const bool plausible = at > clock - kPlausibleAge && at < clock + kPlausibleAge;
      converter.convert(
          nullptr, gaps.beforePacket(plausible ? std::optional(at) : std::nullopt, frames, clock),
          converted);
      converter.convert(data, frames, converted);
      send();
    });
    if (SUCCEEDED(result) && !came) {
      converter.convert(nullptr, gaps.whileIdle(clock), converted);
      send();
    }
    stream.keepRunning();
    if (SUCCEEDED(result) && stream.continuous() && now - lastPacket > kStallBound) {
      result = HRESULT_FROM_WIN32(ERROR_TIMEOUT);
    }
    if (FAILED(result)) {
      std::lock_guard lock(core.mutex);
      core.failure = systemError(result);
      if (core.delivering) {
        core.delivering = false;
        core.failed(*core.failure);
      }
      return;
    }
  }
}

// Waits for the source's word to start (or stop), then reads the engine until it stops.
void runStream(const std::shared_ptr<Core>& core, EngineStream& stream) {
  {
    std::unique_lock lock(core->mutex);
    while (!core->startAsked && !core->stopAsked) {
      lock.unlock();
      WaitForSingleObject(core->wake.get(), INFINITE);
      lock.lock();
    }
    if (core->stopAsked) return;
  }
  const HRESULT result = stream.start();
  {
    std::lock_guard lock(core->mutex);
    core->started = true;
    if (FAILED(result)) core->startError = systemError(result);
  }
  core->answered.notify_all();
  if (FAILED(result)) return;

  pump(*core, stream);
  stream.stop();
}

// The source's thread: opens the engine's stream in an apartment of its own and runs it.
void sourceThread(std::shared_ptr<Core> core) {
  const HRESULT com = CoInitializeEx(nullptr, COINIT_MULTITHREADED);
  {
    EngineStream stream;
    std::optional<Error> error =
        FAILED(com) ? std::optional(systemError(com)) : stream.open(core->settings, core->endpoint);
    {
      std::lock_guard lock(core->mutex);
      core->opened = true;
      core->openError = error;
    }
    core->answered.notify_all();
    if (!error) runStream(core, stream);
  }
  if (SUCCEEDED(com)) CoUninitialize();
  {
    std::lock_guard lock(core->mutex);
    core->ended = true;
  }
  core->answered.notify_all();
}

class WasapiAudioSource final : public AudioSource {
 public:
  WasapiAudioSource(const AudioSourceSettings& settings, WasapiEndpoint endpoint)
      : core_(std::make_shared<Core>()) {
    core_->settings = settings;
    core_->endpoint = endpoint;
  }

  ~WasapiAudioSource() override {
    stop();
    if (thread_.joinable()) thread_.detach();
  }

  // Starts the thread and waits until it has opened the stream, or given up.
  std::optional<Error> open() {
    if (!core_->wake) return systemError(HRESULT_FROM_WIN32(GetLastError()));
    if (core_->settings.sampleRate <= 0 || core_->settings.channelCount <= 0) {
      return systemError(E_INVALIDARG);
    }
    thread_ = std::thread(sourceThread, core_);
    threadId_ = thread_.get_id();
    std::unique_lock lock(core_->mutex);
    if (!core_->answered.wait_for(lock, kAnswerBound, [&] { return core_->opened; })) {
      // Left behind with the core it shares: it ends on its own if the call ever returns.
      core_->stopAsked = true;
      lock.unlock();
      thread_.detach();
      return systemError(HRESULT_FROM_WIN32(ERROR_TIMEOUT));
    }
    return core_->openError;
  }

  std::optional<Error> start(std::function<void(std::shared_ptr<const SampleBuffer>)> deliver,
                             std::function<void(const Error&)> failed) override {
    std::unique_lock lock(core_->mutex);
    if (core_->failure) return core_->failure;
    if (core_->openError || core_->stopAsked || core_->startAsked || core_->ended) {
      return systemError(AUDCLNT_E_NOT_INITIALIZED);
    }
    core_->deliver = std::move(deliver);
    core_->failed = std::move(failed);
    core_->delivering = true;
    core_->startAsked = true;
    SetEvent(core_->wake.get());
    const bool answered = core_->answered.wait_for(lock, kAnswerBound,
                                                   [&] { return core_->started || core_->ended; });
    std::optional<Error> error = core_->startError;
    if (!answered) error = systemError(HRESULT_FROM_WIN32(ERROR_TIMEOUT));
    if (!error && !core_->started) error = systemError(AUDCLNT_E_NOT_INITIALIZED);
    if (error) core_->delivering = false;
    return error;
  }

  void stop() override {
    if (std::this_thread::get_id() == threadId_) {
      // From a callback, which holds the lock: deliver nothing more, and let the thread end.
      core_->delivering = false;
      core_->stopAsked = true;
      SetEvent(core_->wake.get());
      return;
    }
    // One stop at a time: the thread is joined (or left) once.
    std::lock_guard stopping(stopMutex_);
    std::unique_lock lock(core_->mutex);
    core_->delivering = false;
    core_->stopAsked = true;
    if (core_->wake) SetEvent(core_->wake.get());
    if (!thread_.joinable()) return;
    // The thread ends within a poll; a system call that hangs is left behind, not waited for.
    const bool ended = core_->answered.wait_for(lock, kAnswerBound, [&] { return core_->ended; });
    lock.unlock();
    if (ended) {
      thread_.join();
    } else {
      thread_.detach();
    }
  }

 private:
  std::shared_ptr<Core> core_;
  std::mutex stopMutex_;
  std::thread thread_;
  std::thread::id threadId_;
};

}  // namespace

WasapiEndpoint endpointFromEnvironment() {
  const char* value = std::getenv(kTestEndpointVariable);
  if (value != nullptr && std::string_view(value) == "capture")
    return WasapiEndpoint::defaultCapture;
  return WasapiEndpoint::renderLoopback;
}

std::variant<std::unique_ptr<AudioSource>, Error> connectWasapi(const AudioSourceSettings& settings,
                                                                WasapiEndpoint endpoint) {
  auto source = std::make_unique<WasapiAudioSource>(settings, endpoint);
  if (auto error = source->open()) return *error;
  return std::unique_ptr<AudioSource>(std::move(source));
}

std::variant<std::unique_ptr<AudioSource>, Error> connectSystemSound(
    const AudioSourceSettings& settings) {
  return connectWasapi(settings, endpointFromEnvironment());
}

}  // namespace sharecap::platform::win
