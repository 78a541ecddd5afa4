#pragma once

// X11 backend only (XCB).

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <variant>

#include "base/recycling_pool.h"
#include "platform/x11/connection.h"

namespace sharecap::platform::x11 {

// A picture taken from the server: 32-bit pixels (B, G, R, then a byte of no meaning) that
// `backing` keeps alive and gives back to its pool when the last holder lets go.
struct GrabbedImage {
  std::shared_ptr<const void> backing;
  std::uint8_t* pixels = nullptr;
  std::size_t bytesPerRow = 0;
  std::int32_t width = 0;
  std::int32_t height = 0;
};

// Takes pictures of one rectangle of a root window into a pool of `capacity` buffers. Through
// MIT-SHM the server writes straight into shared-memory segments; without it (a remote server, or
// one that refuses the attach) each picture comes in a GetImage reply and is copied into ordinary
// memory. The grabber and its buffers keep the connection alive, so a picture that the program
// still holds when the stream has ended stays valid.
class ScreenGrabber {
 public:
  // Fails when the screen's pixels are not 32 bits in the host's byte order, the one layout the
  // rest of the program reads.
  static std::variant<ScreenGrabber, Error> make(std::shared_ptr<Connection> connection,
                                                 bool tryShm, xcb_window_t root, std::int32_t width,
                                                 std::int32_t height, std::size_t capacity);

  struct Busy {};  // every buffer is still held: the caller skips this picture
  using Result = std::variant<GrabbedImage, Busy, Error>;

  // The picture of (x, y, width, height) in root coordinates; the size is the grabber's own.
  Result grab(std::int32_t x, std::int32_t y) { return grabFrom(root_, x, y); }
  // The same of another drawable of the root's depth (a pixmap), into the same pool, so that the
  // pictures of both count against one capacity.
  Result grabFrom(xcb_drawable_t drawable, std::int32_t x, std::int32_t y);

  bool usesShm() const { return shm_.has_value(); }
  std::int32_t width() const { return width_; }
  std::int32_t height() const { return height_; }

 private:
  struct Segment;
  ScreenGrabber(std::shared_ptr<Connection> connection, xcb_window_t root, std::int32_t width,
                std::int32_t height)
      : connection_(std::move(connection)), root_(root), width_(width), height_(height) {}

  std::shared_ptr<Connection> connection_;
  xcb_window_t root_;
  std::int32_t width_;
  std::int32_t height_;
  std::optional<base::RecyclingPool<Segment>> shm_;
  std::optional<base::RecyclingPool<base::Surface>> plain_;
};

}  // namespace sharecap::platform::x11
