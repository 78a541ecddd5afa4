#pragma once

// Windows backend only.

#include <cstddef>
#include <cstdint>
#include <memory>

namespace sharecap::platform::win {

// A top-down 32-bit BGRA picture in memory that GDI can draw into: a DIB section selected into a
// memory device context of its own. The pixels stay where they are for the canvas's life. One
// thread at a time draws into it; any thread may read the pixels.
class Canvas {
 public:
  // A zero-filled canvas, or null when the system has no memory for it.
  static std::unique_ptr<Canvas> make(std::int32_t width, std::int32_t height);
  ~Canvas();
  Canvas(const Canvas&) = delete;
  Canvas& operator=(const Canvas&) = delete;

  std::int32_t width() const { return width_; }
  std::int32_t height() const { return height_; }
  std::size_t bytesPerRow() const { return static_cast<std::size_t>(width_) * 4; }
  std::uint8_t* pixels() const { return pixels_; }
  // The memory device context (an HDC) the canvas is selected into.
  void* dc() const { return dc_; }

  std::uint64_t sequence = 0;  // free for the producer's own bookkeeping

 private:
  Canvas() = default;
  std::int32_t width_ = 0;
  std::int32_t height_ = 0;
  std::uint8_t* pixels_ = nullptr;
  void* dc_ = nullptr;
  void* bitmap_ = nullptr;
  void* previous_ = nullptr;  // what the DC held before the bitmap
};

}  // namespace sharecap::platform::win
