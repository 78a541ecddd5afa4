#include "platform/win/dxgi_duplication.h"

#include <d3d11.h>
#include <dxgi1_2.h>
#include <wrl/client.h>

#include <vector>

#include "base/name_hash.h"
#include "platform/win/text.h"
#include "platform/win/win_error.h"

namespace sharecap::platform::win {

using Microsoft::WRL::ComPtr;

namespace {

class DuplicationSession final : public GpuSession {
 public:
  DuplicationSession(ComPtr<ID3D11Device> device, ComPtr<ID3D11DeviceContext> context,
                     ComPtr<IDXGIOutputDuplication> duplication)
      : device_(std::move(device)),
        context_(std::move(context)),
        duplication_(std::move(duplication)) {}

  ~DuplicationSession() override { release(); }

  std::variant<Acquired, Error> acquire(GpuFrame& frame) override {
    release();
    DXGI_OUTDUPL_FRAME_INFO info{};
    ComPtr<IDXGIResource> resource;
    const HRESULT hr = duplication_->AcquireNextFrame(0, &info, &resource);
    if (hr == DXGI_ERROR_WAIT_TIMEOUT) return Acquired::none;
    if (hr == DXGI_ERROR_ACCESS_LOST) return Acquired::lost;
    if (FAILED(hr)) return systemError("Desktop duplication (AcquireNextFrame)", hr);
    held_ = true;
    // A frame that only moved the pointer holds no new picture.
    if (info.LastPresentTime.QuadPart == 0 || info.AccumulatedFrames == 0) return Acquired::none;
    ComPtr<ID3D11Texture2D> texture;
    if (FAILED(resource.As(&texture))) return Acquired::none;
    D3D11_TEXTURE2D_DESC desc{};
    texture->GetDesc(&desc);
    if (desc.Format != DXGI_FORMAT_B8G8R8A8_UNORM) {
      return makeError(ErrorCode::noPicture, "The desktop's pixel format cannot be captured");
    }
    if (auto error = stage(desc)) return *error;
    context_->CopyResource(staging_.Get(), texture.Get());
    D3D11_MAPPED_SUBRESOURCE mapped{};
    const HRESULT mappedResult = context_->Map(staging_.Get(), 0, D3D11_MAP_READ, 0, &mapped);
    if (FAILED(mappedResult)) return systemError("Desktop duplication (Map)", mappedResult);
    mapped_ = true;
    frame.pixels = static_cast<const std::uint8_t*>(mapped.pData);
    frame.rowPitch = mapped.RowPitch;
    frame.width = static_cast<std::int32_t>(desc.Width);
    frame.height = static_cast<std::int32_t>(desc.Height);
    frame.contentWidth = frame.width;
    frame.contentHeight = frame.height;
    frame.dirty = dirtyAreas(info);
    return Acquired::frame;
  }

  void release() override {
    if (mapped_) context_->Unmap(staging_.Get(), 0);
    mapped_ = false;
    if (held_) duplication_->ReleaseFrame();
    held_ = false;
  }

  bool drawsCursor() const override { return false; }

 private:
  std::optional<Error> stage(const D3D11_TEXTURE2D_DESC& source) {
    if (staging_) {
      D3D11_TEXTURE2D_DESC have{};
      staging_->GetDesc(&have);
      if (have.Width == source.Width && have.Height == source.Height) return std::nullopt;
      staging_.Reset();
    }
    D3D11_TEXTURE2D_DESC desc = source;
    desc.MipLevels = 1;
    desc.ArraySize = 1;
    desc.SampleDesc = {1, 0};
    desc.Usage = D3D11_USAGE_STAGING;
    desc.BindFlags = 0;
    desc.CPUAccessFlags = D3D11_CPU_ACCESS_READ;
    desc.MiscFlags = 0;
    const HRESULT hr = device_->CreateTexture2D(&desc, nullptr, &staging_);
    if (FAILED(hr)) return systemError("Desktop duplication (CreateTexture2D)", hr);
    return std::nullopt;
  }

  // The frame's moved and dirty rectangles; absent when the system does not give them.
  std::optional<std::vector<base::PixelRect>> dirtyAreas(const DXGI_OUTDUPL_FRAME_INFO& info) {
    if (info.TotalMetadataBufferSize == 0) return std::vector<base::PixelRect>{};
    metadata_.resize(info.TotalMetadataBufferSize);
    std::vector<base::PixelRect> areas;
    UINT used = 0;
    auto* moves = reinterpret_cast<DXGI_OUTDUPL_MOVE_RECT*>(metadata_.data());
    if (FAILED(
            duplication_->GetFrameMoveRects(static_cast<UINT>(metadata_.size()), moves, &used))) {
      return std::nullopt;
    }
    for (UINT i = 0; i < used / sizeof(DXGI_OUTDUPL_MOVE_RECT); ++i) {
      const RECT& r = moves[i].DestinationRect;
      areas.push_back({r.left, r.top, r.right - r.left, r.bottom - r.top});
    }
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

  ComPtr<ID3D11Device> device_;
  ComPtr<ID3D11DeviceContext> context_;
  ComPtr<IDXGIOutputDuplication> duplication_;
  ComPtr<ID3D11Texture2D> staging_;
  std::vector<std::uint8_t> metadata_;
  bool held_ = false;
  bool mapped_ = false;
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
      if (FAILED(output->GetDesc(&desc)) || base::nameHash(toUtf8(desc.DeviceName)) != target.id) {
        continue;
      }
      ComPtr<IDXGIOutput1> output1;
      hr = output.As(&output1);
      if (FAILED(hr)) return systemError("Desktop duplication (IDXGIOutput1)", hr);
      ComPtr<ID3D11Device> device;
      ComPtr<ID3D11DeviceContext> context;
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
