/*
 * Builds a picture that GDI draws into and the CPU reads directly. make() creates the DIB section
 * and a memory device context and selects one into the other; the destructor takes them apart
 * again. A failure on the way frees what was made so far and gives null, so a canvas that exists
 * has both.
 */
#include "platform/win/canvas.h"

#include "platform/win/win_handles.h"

namespace sharecap::platform::win {

std::unique_ptr<Canvas> Canvas::make(std::int32_t width, std::int32_t height) {
  if (width <= 0 || height <= 0) return nullptr;
  BITMAPINFO info{};
  info.bmiHeader.biSize = sizeof info.bmiHeader;
  info.bmiHeader.biWidth = width;
  info.bmiHeader.biHeight = -height;  // top-down
  info.bmiHeader.biPlanes = 1;
  info.bmiHeader.biBitCount = 32;
  info.bmiHeader.biCompression = BI_RGB;
  void* bits = nullptr;
  HBITMAP bitmap = CreateDIBSection(nullptr, &info, DIB_RGB_COLORS, &bits, nullptr, 0);
  if (bitmap == nullptr || bits == nullptr) {
    if (bitmap != nullptr) DeleteObject(bitmap);
    return nullptr;
  }
  HDC dc = CreateCompatibleDC(nullptr);
  if (dc == nullptr) {
    DeleteObject(bitmap);
    return nullptr;
  }
  std::unique_ptr<Canvas> canvas(new Canvas());
  canvas->width_ = width;
  canvas->height_ = height;
  canvas->pixels_ = static_cast<std::uint8_t*>(bits);
  canvas->dc_ = dc;
  canvas->bitmap_ = bitmap;
  canvas->previous_ = SelectObject(dc, bitmap);
  return canvas;
}

Canvas::~Canvas() {
  HDC dc = static_cast<HDC>(dc_);
  // GDI does not delete a bitmap that is still selected into a device context, so the context's
  // first bitmap goes back in before either is destroyed.
  SelectObject(dc, static_cast<HGDIOBJ>(previous_));
  DeleteDC(dc);
  DeleteObject(static_cast<HGDIOBJ>(bitmap_));
}

}  // namespace sharecap::platform::win
