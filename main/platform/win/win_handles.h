#pragma once

// Windows backend only, and only for its .cpp files: it brings in windows.h.

#include <windows.h>

#include <cstdint>
#include <memory>
#include <type_traits>

namespace sharecap::platform::win {

// A window's id: its handle, which the system keeps within 32 bits so that 32- and 64-bit
// processes can pass it to each other; it is sign-extended back.
inline std::uint32_t windowId(HWND window) {
  return static_cast<std::uint32_t>(reinterpret_cast<std::uintptr_t>(window));
}
inline HWND windowHandle(std::uint32_t id) {
  return reinterpret_cast<HWND>(static_cast<std::intptr_t>(static_cast<std::int32_t>(id)));
}

struct GdiObjectDelete {
  void operator()(void* object) const { DeleteObject(static_cast<HGDIOBJ>(object)); }
};
struct DcDelete {
  void operator()(HDC dc) const { DeleteDC(dc); }
};
struct HandleClose {
  void operator()(HANDLE handle) const { CloseHandle(handle); }
};
using UniqueBitmap = std::unique_ptr<std::remove_pointer_t<HBITMAP>, GdiObjectDelete>;
using UniqueRegion = std::unique_ptr<std::remove_pointer_t<HRGN>, GdiObjectDelete>;
using UniqueBrush = std::unique_ptr<std::remove_pointer_t<HBRUSH>, GdiObjectDelete>;
using UniqueDc = std::unique_ptr<std::remove_pointer_t<HDC>, DcDelete>;
using UniqueHandle = std::unique_ptr<void, HandleClose>;

// The screen's device context, given back when it goes.
class ScreenDc {
 public:
  ScreenDc() : dc_(GetDC(nullptr)) {}
  ~ScreenDc() {
    if (dc_ != nullptr) ReleaseDC(nullptr, dc_);
  }
  ScreenDc(const ScreenDc&) = delete;
  ScreenDc& operator=(const ScreenDc&) = delete;
  HDC get() const { return dc_; }

 private:
  HDC dc_;
};

}  // namespace sharecap::platform::win
