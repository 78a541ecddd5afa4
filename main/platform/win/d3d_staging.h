#pragma once

// Windows backend only, and only for its .cpp files: it brings in Direct3D 11.

#include <d3d11.h>
#include <wrl/client.h>

#include <optional>
#include <string>
#include <string_view>

#include "platform/win/gpu_capture.h"
#include "platform/win/win_error.h"

namespace sharecap::platform::win {

// Copies a GPU texture into a staging texture of its size and maps that for reading: how both GPU
// paths hand a frame's pixels to the CPU. One frame is mapped at a time, until unmap().
class StagingCopy {
 public:
  StagingCopy(Microsoft::WRL::ComPtr<ID3D11Device> device,
              Microsoft::WRL::ComPtr<ID3D11DeviceContext> context)
      : device_(std::move(device)), context_(std::move(context)) {}
  ~StagingCopy() { unmap(); }

  ID3D11Device* device() const { return device_.Get(); }

  // Maps a copy of `texture` into `frame` (pixels, pitch, texture size); the error when the
  // texture is not 32-bit BGRA or the copy cannot be made.
  std::optional<Error> map(ID3D11Texture2D* texture, GpuFrame& frame, std::string_view path) {
    unmap();
    D3D11_TEXTURE2D_DESC desc{};
    texture->GetDesc(&desc);
    if (desc.Format != DXGI_FORMAT_B8G8R8A8_UNORM) {
      return makeError(ErrorCode::noPicture, "The picture's pixel format cannot be captured");
    }
    if (auto error = stage(desc, path)) return error;
    context_->CopyResource(staging_.Get(), texture);
    D3D11_MAPPED_SUBRESOURCE mapped{};
    const HRESULT hr = context_->Map(staging_.Get(), 0, D3D11_MAP_READ, 0, &mapped);
    if (FAILED(hr)) return systemError(std::string(path) + " (Map)", hr);
    mapped_ = true;
    frame.pixels = static_cast<const std::uint8_t*>(mapped.pData);
    frame.rowPitch = mapped.RowPitch;
    frame.width = static_cast<std::int32_t>(desc.Width);
    frame.height = static_cast<std::int32_t>(desc.Height);
    return std::nullopt;
  }

  void unmap() {
    if (mapped_) context_->Unmap(staging_.Get(), 0);
    mapped_ = false;
  }

 private:
  std::optional<Error> stage(const D3D11_TEXTURE2D_DESC& source, std::string_view path) {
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
    if (FAILED(hr)) return systemError(std::string(path) + " (CreateTexture2D)", hr);
    return std::nullopt;
  }

  Microsoft::WRL::ComPtr<ID3D11Device> device_;
  Microsoft::WRL::ComPtr<ID3D11DeviceContext> context_;
  Microsoft::WRL::ComPtr<ID3D11Texture2D> staging_;
  bool mapped_ = false;
};

}  // namespace sharecap::platform::win
