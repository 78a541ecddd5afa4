/*
 * Captures a monitor or window through Windows.Graphics.Capture, calling the Windows Runtime by
 * its binary interface. Opening is a fixed chain: capture item, Direct3D device and its runtime
 * wrapper, frame pool, session, flags, start; a step that fails, other than a flag, ends it with
 * an Error. After that the session is polled: acquire() takes one frame from the pool and maps its
 * texture for the caller, and release() gives both back. The pool's size follows the content's,
 * one frame late.
 */
#include "platform/win/graphics_capture.h"

#include <d3d11.h>
#include <dxgi.h>
#include <inspectable.h>
#include <roapi.h>
#include <winstring.h>
#include <wrl/client.h>

#include <string>

#include "platform/win/content_query.h"
#include "platform/win/d3d_staging.h"
#include "platform/win/win_error.h"
#include "platform/win/win_handles.h"

namespace sharecap::platform::win {

using Microsoft::WRL::ComPtr;

namespace {

// The Windows Runtime interfaces this session uses, as their documented ABI lays them out (the
// system's SDK declares them; mingw-w64 does not). Event slots are declared only to keep the
// order; they are never called.
struct SizeInt32 {
  std::int32_t width;
  std::int32_t height;
};

// These ids go to factory() and QueryInterface. The pointer that comes back is cast with no check,
// so an id and the struct it is used with must change together.
constexpr GUID kItemInterop = {
    0x3628E81B, 0x3CAC, 0x4C60, {0xB7, 0xF4, 0x23, 0xCE, 0x0E, 0x0C, 0x33, 0x56}};
constexpr GUID kItem = {
    0x79C3F95B, 0x31F7, 0x4EC2, {0xA4, 0x64, 0x63, 0x2E, 0xF5, 0xD3, 0x07, 0x60}};
constexpr GUID kFramePoolStatics2 = {
    0x589B103F, 0x6BBC, 0x5DF5, {0xA9, 0x91, 0x02, 0xE2, 0x8B, 0x3B, 0x66, 0xD5}};
constexpr GUID kSessionStatics = {
    0x2224A540, 0x5974, 0x49AA, {0xB2, 0x32, 0x08, 0x82, 0x53, 0x6F, 0x4C, 0xB5}};
constexpr GUID kSession2 = {
    0x2C39AE40, 0x7D2E, 0x5044, {0x80, 0x4E, 0x8B, 0x67, 0x99, 0xD4, 0xCF, 0x9E}};
constexpr GUID kSession3 = {
    0xF2CDD966, 0x22AE, 0x5EA1, {0x95, 0x96, 0x3A, 0x28, 0x93, 0x44, 0xC3, 0xBE}};
constexpr GUID kDxgiInterfaceAccess = {
    0xA9B3D012, 0x3DF2, 0x4EE3, {0xB8, 0xD1, 0x86, 0x95, 0xF4, 0x57, 0xD3, 0xC1}};
constexpr GUID kDirect3DDevice = {
    0xA37624AB, 0x8D5F, 0x4650, {0x9D, 0x3E, 0x9E, 0xAE, 0x3D, 0x9B, 0xC6, 0x70}};
constexpr GUID kClosable = {
    0x30D5A829, 0x7FA4, 0x4026, {0x83, 0xBB, 0xD7, 0x5B, 0xAE, 0x4E, 0xA9, 0x9E}};

// DirectXPixelFormat's B8G8R8A8UIntNormalized.
constexpr std::int32_t kBgra = 87;

// Calls go by slot, so the order of methods and the base of each struct are the contract. This one
// derives from IUnknown, which puts CreateForWindow in slot 3; IInspectable would add three
// methods and move it to slot 6.
struct IGraphicsCaptureItemInterop : IUnknown {
  virtual HRESULT STDMETHODCALLTYPE CreateForWindow(HWND window, REFIID iid, void** item) = 0;
  virtual HRESULT STDMETHODCALLTYPE CreateForMonitor(HMONITOR monitor, REFIID iid, void** item) = 0;
};
struct IGraphicsCaptureItem : IInspectable {
  virtual HRESULT STDMETHODCALLTYPE get_DisplayName(HSTRING* name) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_Size(SizeInt32* size) = 0;
  virtual HRESULT STDMETHODCALLTYPE add_Closed(void* handler, std::int64_t* token) = 0;
  virtual HRESULT STDMETHODCALLTYPE remove_Closed(std::int64_t token) = 0;
};
struct IDirect3D11CaptureFrame : IInspectable {
  virtual HRESULT STDMETHODCALLTYPE get_Surface(IInspectable** surface) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_SystemRelativeTime(std::int64_t* time) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_ContentSize(SizeInt32* size) = 0;
};
struct IGraphicsCaptureSession : IInspectable {
  virtual HRESULT STDMETHODCALLTYPE StartCapture() = 0;
};
struct IDirect3D11CaptureFramePool : IInspectable {
  virtual HRESULT STDMETHODCALLTYPE Recreate(IInspectable* device, std::int32_t format,
                                             std::int32_t buffers, SizeInt32 size) = 0;
  virtual HRESULT STDMETHODCALLTYPE TryGetNextFrame(IDirect3D11CaptureFrame** frame) = 0;
  virtual HRESULT STDMETHODCALLTYPE add_FrameArrived(void* handler, std::int64_t* token) = 0;
  virtual HRESULT STDMETHODCALLTYPE remove_FrameArrived(std::int64_t token) = 0;
  virtual HRESULT STDMETHODCALLTYPE CreateCaptureSession(IGraphicsCaptureItem* item,
                                                         IGraphicsCaptureSession** session) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_DispatcherQueue(IInspectable** queue) = 0;
};
struct IDirect3D11CaptureFramePoolStatics2 : IInspectable {
  virtual HRESULT STDMETHODCALLTYPE CreateFreeThreaded(IInspectable* device, std::int32_t format,
                                                       std::int32_t buffers, SizeInt32 size,
                                                       IDirect3D11CaptureFramePool** pool) = 0;
};
struct IGraphicsCaptureSessionStatics : IInspectable {
  virtual HRESULT STDMETHODCALLTYPE IsSupported(boolean* supported) = 0;
};
// It serves both kSession2 and kSession3, as each has a boolean getter and setter right after
// IInspectable's methods.
struct IGraphicsCaptureSessionFlag : IInspectable {  // the getter and setter of one flag
  virtual HRESULT STDMETHODCALLTYPE get(boolean* value) = 0;
  virtual HRESULT STDMETHODCALLTYPE put(boolean value) = 0;
};
struct IDirect3DDxgiInterfaceAccess : IUnknown {
  virtual HRESULT STDMETHODCALLTYPE GetInterface(REFIID iid, void** object) = 0;
};
struct IClosable : IInspectable {
  virtual HRESULT STDMETHODCALLTYPE Close() = 0;
};

// The activation factory of runtime class `name`, as interface `iid`.
template <typename T>
HRESULT factory(const wchar_t* name, REFIID iid, ComPtr<T>& out) {
  HSTRING text = nullptr;
  HRESULT hr = WindowsCreateString(name, static_cast<UINT32>(wcslen(name)), &text);
  if (FAILED(hr)) return hr;
  hr = RoGetActivationFactory(text, iid, reinterpret_cast<void**>(out.ReleaseAndGetAddressOf()));
  // Deleted before the result is looked at, so a failed lookup leaks no string.
  WindowsDeleteString(text);
  return hr;
}

// Ends the object's work now instead of when its last reference goes, since the system may hold
// others. Null, or an object without IClosable, is passed over. The caller's own reference stays
// and is still to be released.
void close(IUnknown* object) {
  ComPtr<IClosable> closable;
  if (object != nullptr && SUCCEEDED(object->QueryInterface(
                               kClosable, reinterpret_cast<void**>(closable.GetAddressOf())))) {
    closable->Close();
  }
}

// A capture that has already been started. It holds at most one frame, in frame_, until the next
// release(). size_ is the size the pool was last made with, which can differ from that of the
// current frame.
class GraphicsCaptureSession final : public GpuSession {
 public:
  GraphicsCaptureSession(GpuTarget target, StagingCopy staging, ComPtr<IInspectable> device,
                         ComPtr<IDirect3D11CaptureFramePool> pool,
                         ComPtr<IGraphicsCaptureSession> session, SizeInt32 size)
      : target_(target),
        staging_(std::move(staging)),
        device_(std::move(device)),
        pool_(std::move(pool)),
        session_(std::move(session)),
        size_(size) {}

  ~GraphicsCaptureSession() override {
    // The frame goes back first, then the session stops delivering, and the pool that owned the
    // buffers is closed last.
    release();
    close(session_.Get());
    close(pool_.Get());
  }

  std::variant<Acquired, Error> acquire(GpuFrame& frame) override {
    // The pool has just two buffers, so the earlier frame is given back before another is asked
    // for, even if the caller did not release it.
    release();
    // Asked on every call, as no Closed handler is registered. A gone target is an Error and not
    // Acquired::lost, because GpuFrameSource answers lost by reopening, which cannot help once the
    // source itself no longer exists.
    if (auto error = targetGone()) return *error;
    HRESULT hr = pool_->TryGetNextFrame(frame_.ReleaseAndGetAddressOf());
    if (FAILED(hr)) return systemError("Windows.Graphics.Capture (TryGetNextFrame)", hr);
    if (!frame_) return Acquired::none;
    // It starts at zero, so if no size is written the content counts as empty and GpuFrameSource
    // reports no change.
    SizeInt32 content{};
    frame_->get_ContentSize(&content);
    // The way to the pixels is from the runtime surface to its DXGI access interface to the
    // Direct3D texture. A failure on that way counts as no frame this time; frame_ is freed by the
    // next release().
    ComPtr<IInspectable> surface;
    ComPtr<IDirect3DDxgiInterfaceAccess> access;
    ComPtr<ID3D11Texture2D> texture;
    if (FAILED(frame_->get_Surface(surface.GetAddressOf())) ||
        FAILED(surface->QueryInterface(kDxgiInterfaceAccess,
                                       reinterpret_cast<void**>(access.GetAddressOf()))) ||
        FAILED(access->GetInterface(__uuidof(ID3D11Texture2D),
                                    reinterpret_cast<void**>(texture.GetAddressOf())))) {
      return Acquired::none;
    }
    if (auto error = staging_.map(texture.Get(), frame, "Windows.Graphics.Capture")) {
      return *error;
    }
    frame.contentWidth = content.width;
    frame.contentHeight = content.height;
    // No dirty areas are read from this capture. The empty optional makes GpuFrameSource copy the
    // whole picture.
    frame.dirty.reset();
    // The pool keeps its size while the window's changes: it is made again at the new one, and
    // the frames after that hold the whole content.
    if (content.width > 0 && content.height > 0 &&
        (content.width != size_.width || content.height != size_.height)) {
      // With a pool of 800 by 600 and content of 1000 by 600, this frame's texture is still 800
      // wide and the picture is cut there; later frames have room for 1000. Storing the new size
      // keeps the pool from being made again on each frame that follows.
      size_ = content;
      pool_->Recreate(device_.Get(), kBgra, 2, size_);
    }
    return Acquired::frame;
  }

  // Also runs when no frame is held, from acquire() and the destructor. The mapping ends before
  // the frame is closed.
  void release() override {
    staging_.unmap();
    if (frame_) close(frame_.Get());
    frame_.Reset();
  }

  // True whatever `showsCursor` was: the capture itself puts the cursor in or leaves it out, by
  // the kSession2 flag.
  bool drawsCursor() const override { return true; }

 private:
  // A window is tested by its handle, a display by looking for its id in a newly queried list,
  // since displays come and go while a capture runs. An empty result means the target is still
  // there.
  std::optional<Error> targetGone() const {
    if (target_.window) {
      if (!IsWindow(windowHandle(target_.id))) {
        return makeError(ErrorCode::windowGone, "The window is no longer available");
      }
      return std::nullopt;
    }
    for (const Monitor& m : queryMonitors()) {
      if (m.id == target_.id) return std::nullopt;
    }
    return makeError(ErrorCode::displayGone,
                     "Display " + std::to_string(target_.id) + " is no longer available");
  }

  GpuTarget target_;
  StagingCopy staging_;
  ComPtr<IInspectable> device_;
  ComPtr<IDirect3D11CaptureFramePool> pool_;
  ComPtr<IGraphicsCaptureSession> session_;
  ComPtr<IDirect3D11CaptureFrame> frame_;
  SizeInt32 size_;
};

// The Windows Runtime device of a Direct3D 11 device, or the error.
std::variant<ComPtr<IInspectable>, Error> runtimeDevice(ID3D11Device* device) {
  using Create = HRESULT(WINAPI*)(IDXGIDevice*, IInspectable**);
  // GetModuleHandleW neither loads the library nor adds a reference; d3d11.dll is already in the
  // process because the caller has made a device with it. Linking to the function instead would
  // keep the program from starting on a system that lacks it.
  HMODULE d3d11 = GetModuleHandleW(L"d3d11.dll");
  auto create = d3d11 != nullptr ? reinterpret_cast<Create>(reinterpret_cast<void*>(GetProcAddress(
                                       d3d11, "CreateDirect3D11DeviceFromDXGIDevice")))
                                 : nullptr;
  if (create == nullptr) {
    return makeError(ErrorCode::notSupported, "CreateDirect3D11DeviceFromDXGIDevice is not there");
  }
  ComPtr<IDXGIDevice> dxgi;
  HRESULT hr =
      device->QueryInterface(__uuidof(IDXGIDevice), reinterpret_cast<void**>(dxgi.GetAddressOf()));
  if (FAILED(hr)) return systemError("Windows.Graphics.Capture (IDXGIDevice)", hr);
  ComPtr<IInspectable> inspectable;
  hr = create(dxgi.Get(), inspectable.GetAddressOf());
  if (FAILED(hr)) return systemError("CreateDirect3D11DeviceFromDXGIDevice", hr);
  // The frame pool takes the device as IDirect3DDevice, not as the IInspectable made for it.
  ComPtr<IInspectable> runtime;
  hr = inspectable->QueryInterface(kDirect3DDevice,
                                   reinterpret_cast<void**>(runtime.GetAddressOf()));
  if (FAILED(hr)) return systemError("Windows.Graphics.Capture (IDirect3DDevice)", hr);
  return runtime;
}

std::variant<ComPtr<IGraphicsCaptureItem>, Error> captureItem(const GpuTarget& target) {
  ComPtr<IGraphicsCaptureItemInterop> interop;
  HRESULT hr = factory(L"Windows.Graphics.Capture.GraphicsCaptureItem", kItemInterop, interop);
  if (FAILED(hr)) return systemError("Windows.Graphics.Capture", hr);
  ComPtr<IGraphicsCaptureItem> item;
  void** out = reinterpret_cast<void**>(item.GetAddressOf());
  if (target.window) {
    hr = interop->CreateForWindow(windowHandle(target.id), kItem, out);
  } else {
    // A monitor is found again by its middle: one at x 1920 that is 2560 wide is looked up at x
    // 3200. With MONITOR_DEFAULTTONULL a point on no monitor gives null, not the nearest one, so
    // another display is not captured in its place.
    const POINT centre{target.monitor.x + target.monitor.width / 2,
                       target.monitor.y + target.monitor.height / 2};
    hr = interop->CreateForMonitor(MonitorFromPoint(centre, MONITOR_DEFAULTTONULL), kItem, out);
  }
  if (FAILED(hr)) return systemError("Windows.Graphics.Capture (CreateForWindow/Monitor)", hr);
  return item;
}

// Sets a flag of the session through the interface `iid` holds it in, where the system has it.
void setFlag(IGraphicsCaptureSession* session, REFIID iid, bool value) {
  ComPtr<IGraphicsCaptureSessionFlag> flag;
  // Without the interface the system's default stands. Neither that nor a refused put() stops the
  // capture.
  if (SUCCEEDED(session->QueryInterface(iid, reinterpret_cast<void**>(flag.GetAddressOf())))) {
    flag->put(value ? 1 : 0);
  }
}

}  // namespace

GpuOpened openGraphicsCaptureSession(const GpuTarget& target, bool showsCursor) {
  // The producer thread joins the multithreaded apartment; a thread already in one stays there.
  RoInitialize(RO_INIT_MULTITHREADED);
  ComPtr<IGraphicsCaptureSessionStatics> statics;
  HRESULT hr =
      factory(L"Windows.Graphics.Capture.GraphicsCaptureSession", kSessionStatics, statics);
  if (FAILED(hr)) return systemError("Windows.Graphics.Capture", hr);
  boolean supported = 0;
  if (FAILED(statics->IsSupported(&supported)) || supported == 0) {
    return makeError(ErrorCode::notSupported, "Windows.Graphics.Capture is not supported here");
  }
  auto item = captureItem(target);
  if (auto* error = std::get_if<Error>(&item)) return *error;
  ComPtr<IGraphicsCaptureItem> captured = std::get<ComPtr<IGraphicsCaptureItem>>(item);
  ComPtr<ID3D11Device> device;
  ComPtr<ID3D11DeviceContext> context;
  // Only a hardware driver is tried. Without one, the error lets openPictureSource go on to its
  // next path.
  hr = D3D11CreateDevice(nullptr, D3D_DRIVER_TYPE_HARDWARE, nullptr,
                         D3D11_CREATE_DEVICE_BGRA_SUPPORT, nullptr, 0, D3D11_SDK_VERSION, &device,
                         nullptr, &context);
  if (FAILED(hr)) return systemError("D3D11CreateDevice", hr);
  auto runtime = runtimeDevice(device.Get());
  if (auto* error = std::get_if<Error>(&runtime)) return *error;
  // From here on this name hides the function runtimeDevice().
  ComPtr<IInspectable> runtimeDevice = std::get<ComPtr<IInspectable>>(runtime);
  SizeInt32 size{};
  captured->get_Size(&size);
  // The result of get_Size is not looked at: the size starts at 0 by 0, so a call that writes
  // nothing ends here as well.
  if (size.width <= 0 || size.height <= 0) {
    return makeError(ErrorCode::noPicture, "Windows.Graphics.Capture gives the source no size");
  }
  ComPtr<IDirect3D11CaptureFramePoolStatics2> pools;
  hr = factory(L"Windows.Graphics.Capture.Direct3D11CaptureFramePool", kFramePoolStatics2, pools);
  if (FAILED(hr)) return systemError("Windows.Graphics.Capture (frame pool)", hr);
  ComPtr<IDirect3D11CaptureFramePool> pool;
  // A free-threaded pool needs no dispatcher queue on the creating thread, which suits acquire()
  // polling it. With two buffers, one can be filled while the other is held as the current frame.
  hr = pools->CreateFreeThreaded(runtimeDevice.Get(), kBgra, 2, size, pool.GetAddressOf());
  if (FAILED(hr)) return systemError("Windows.Graphics.Capture (CreateFreeThreaded)", hr);
  ComPtr<IGraphicsCaptureSession> session;
  hr = pool->CreateCaptureSession(captured.Get(), session.GetAddressOf());
  if (FAILED(hr)) return systemError("Windows.Graphics.Capture (CreateCaptureSession)", hr);
  // Both flags are set before StartCapture, so that the first frame already follows them.
  setFlag(session.Get(), kSession2, showsCursor);  // IsCursorCaptureEnabled, Windows 10 2004
  setFlag(session.Get(), kSession3, false);        // IsBorderRequired, Windows 11
  hr = session->StartCapture();
  if (FAILED(hr)) {
    // No GraphicsCaptureSession exists yet whose destructor would do this, so the two are closed
    // by hand, in the destructor's order.
    close(session.Get());
    close(pool.Get());
    return systemError("Windows.Graphics.Capture (StartCapture)", hr);
  }
  return std::make_unique<GraphicsCaptureSession>(
      target, StagingCopy(std::move(device), std::move(context)), std::move(runtimeDevice),
      std::move(pool), std::move(session), size);
}

}  // namespace sharecap::platform::win
