/*
 * Finds the output whose hashed device name matches the target, opens desktop duplication on it
 * and serves its frames mapped for reading. The session holds at most one frame: acquire() gives
 * back the previous one, polls for the next, maps a copy of it and collects the changed areas. The
 * pixels stay readable until the next acquire() or release(). Lost access is returned as a state,
 * so the caller can open a new session, while other failures of the calls that take and map the
 * frame are errors.
 */
#include "platform/win/dxgi_duplication.h"

#include <d3d11.h>
#include <dxgi1_2.h>
#include <wrl/client.h>

#include <vector>

#include "base/name_hash.h"
#include "platform/win/d3d_staging.h"
#include "platform/win/text.h"
#include "platform/win/win_error.h"

namespace sharecap::platform::win {

using Microsoft::WRL::ComPtr;

namespace {

class DuplicationSession final : public GpuSession {
 public:
  DuplicationSession(ComPtr<ID3D11Device> device, ComPtr<ID3D11DeviceContext> context,
                     ComPtr<IDXGIOutputDuplication> duplication)
      : staging_(std::move(device), std::move(context)), duplication_(std::move(duplication)) {}

  ~DuplicationSession() override { release(); }

  std::variant<Acquired, Error> acquire(GpuFrame& frame) override {
    // AcquireNextFrame fails while an earlier frame is still held, so that one goes back first.
    // This also ends the mapping behind the caller's previous GpuFrame.
    release();
    DXGI_OUTDUPL_FRAME_INFO info{};
    ComPtr<IDXGIResource> resource;
    // A timeout of 0 makes this a poll: when nothing is new it returns at once with
    // DXGI_ERROR_WAIT_TIMEOUT, which is an ordinary outcome here.
    const HRESULT hr = duplication_->AcquireNextFrame(0, &info, &resource);
    if (hr == DXGI_ERROR_WAIT_TIMEOUT) return Acquired::none;
    if (hr == DXGI_ERROR_ACCESS_LOST) return Acquired::lost;
    if (FAILED(hr)) return systemError("Desktop duplication (AcquireNextFrame)", hr);
    // Set before the early returns below, so that a frame that only moved the pointer, or one that
    // could not be mapped, is still given back by the next release().
    held_ = true;
    // A frame that only moved the pointer holds no new picture.
    if (info.LastPresentTime.QuadPart == 0 || info.AccumulatedFrames == 0) return Acquired::none;
    ComPtr<ID3D11Texture2D> texture;
    if (FAILED(resource.As(&texture))) return Acquired::none;
    if (auto error = staging_.map(texture.Get(), frame, "Desktop duplication")) return *error;
    frame.contentWidth = frame.width;
    frame.contentHeight = frame.height;
    frame.dirty = dirtyAreas(info);
    return Acquired::frame;
  }

  void release() override {
    staging_.unmap();
    // The flag lets release() be called repeatedly, by the caller, by acquire() and by the
    // destructor, with one ReleaseFrame for each acquired frame.
    if (held_) duplication_->ReleaseFrame();
    held_ = false;
  }

  bool drawsCursor() const override { return false; }

 private:
  // The frame's moved and dirty rectangles; absent when the system does not give them.
  std::optional<std::vector<base::PixelRect>> dirtyAreas(const DXGI_OUTDUPL_FRAME_INFO& info) {
    // An empty list means that nothing changed, whereas an absent one means that the changes are
    // unknown.
    if (info.TotalMetadataBufferSize == 0) return std::vector<base::PixelRect>{};
    metadata_.resize(info.TotalMetadataBufferSize);
    std::vector<base::PixelRect> areas;
    UINT used = 0;
    auto* moves = reinterpret_cast<DXGI_OUTDUPL_MOVE_RECT*>(metadata_.data());
    if (FAILED(
            duplication_->GetFrameMoveRects(static_cast<UINT>(metadata_.size()), moves, &used))) {
      return std::nullopt;
    }
    // `used` counts bytes, not entries. A move entry is a source point and a rectangle, 24 bytes
    // together, so 48 bytes are two moves. Only the destination is added, since that is where a
    // move writes pixels.
    for (UINT i = 0; i < used / sizeof(DXGI_OUTDUPL_MOVE_RECT); ++i) {
      const RECT& r = moves[i].DestinationRect;
      areas.push_back({r.left, r.top, r.right - r.left, r.bottom - r.top});
    }
    // The moves are already copied into `areas`, so the same buffer can be overwritten. It was
    // sized for the moves and dirty rectangles together, hence it is large enough for either.
    auto* rects = reinterpret_cast<RECT*>(metadata_.data());
    if (FAILED(
            duplication_->GetFrameDirtyRects(static_cast<UINT>(metadata_.size()), rects, &used))) {
      return std::nullopt;
    }
    for (UINT i = 0; i < used / sizeof(RECT); ++i) {
      areas.push_back({rects[i].left, rects[i].top, rects[i].right - rects[i].left,
                       rects[i].bottom - rects[i].top});
    }
    return areas;
  }

  StagingCopy staging_;
  ComPtr<IDXGIOutputDuplication> duplication_;
  std::vector<std::uint8_t> metadata_;
  bool held_ = false;
};

}  // namespace

GpuOpened openDuplicationSession(const GpuTarget& target) {
  ComPtr<IDXGIFactory1> factory;
  HRESULT hr = CreateDXGIFactory1(__uuidof(IDXGIFactory1), &factory);
  if (FAILED(hr)) return systemError("CreateDXGIFactory1", hr);
  ComPtr<IDXGIAdapter1> adapter;
  for (UINT a = 0; factory->EnumAdapters1(a, &adapter) != DXGI_ERROR_NOT_FOUND; ++a) {
    ComPtr<IDXGIOutput> output;
    for (UINT o = 0; adapter->EnumOutputs(o, &output) != DXGI_ERROR_NOT_FOUND; ++o) {
      DXGI_OUTPUT_DESC desc{};
      // queryMonitors() makes its ids with the same hash of the device name, which is what ties a
      // monitor id to its output here.
      if (FAILED(output->GetDesc(&desc)) || base::nameHash(toUtf8(desc.DeviceName)) != target.id) {
        continue;
      }
      ComPtr<IDXGIOutput1> output1;
      hr = output.As(&output1);
      if (FAILED(hr)) return systemError("Desktop duplication (IDXGIOutput1)", hr);
      ComPtr<ID3D11Device> device;
      ComPtr<ID3D11DeviceContext> context;
      // Direct3D requires the unknown driver type when an adapter is passed explicitly. The
      // adapter has to be the one that owns the output, or DuplicateOutput refuses the device.
      hr = D3D11CreateDevice(adapter.Get(), D3D_DRIVER_TYPE_UNKNOWN, nullptr, 0, nullptr, 0,
                             D3D11_SDK_VERSION, &device, nullptr, &context);
      if (FAILED(hr)) return systemError("D3D11CreateDevice", hr);
      ComPtr<IDXGIOutputDuplication> duplication;
      hr = output1->DuplicateOutput(device.Get(), &duplication);
      if (FAILED(hr)) return systemError("Desktop duplication (DuplicateOutput)", hr);
      return std::make_unique<DuplicationSession>(std::move(device), std::move(context),
                                                  std::move(duplication));
    }
  }
  return makeError(ErrorCode::displayGone, "No graphics adapter drives the display");
}

}  // namespace sharecap::platform::win
