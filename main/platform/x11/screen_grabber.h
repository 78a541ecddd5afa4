#pragma once

// X11 backend only (XCB).

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <variant>
#include <vector>

#include "base/recycling_pool.h"
#include "platform/sample_buffer.h"
#include "platform/x11/connection.h"
#include "platform/x11/pixel_format.h"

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
//
// Pixels in the program's own layout (32 bits, 8 a channel, the host's byte order) are handed on
// where the server wrote them. Any other layout that PixelFormat reads (16 bits a pixel, 10 bits
// a channel) is converted, row by row as it is grabbed, into a buffer of the program's layout
// that belongs to the shared-memory segment or surface, so the rows a partial grab leaves alone
// keep their converted pixels too.
class ScreenGrabber {
 public:
  // Reads `drawable` as `format` says, or as the screen's root when no format is given. Fails
  // when the pixels have no format the program reads.
  static std::variant<ScreenGrabber, Error> make(std::shared_ptr<Connection> connection,
                                                 bool tryShm, xcb_drawable_t drawable,
                                                 std::int32_t width, std::int32_t height,
                                                 std::size_t capacity,
                                                 std::optional<PixelFormat> format = std::nullopt);

  struct Busy {};  // every buffer is still held: the caller skips this picture
  using Result = std::variant<GrabbedImage, Busy, Error>;

  // The picture of (x, y, width, height) in root coordinates; the size is the grabber's own.
  Result grab(std::int32_t x, std::int32_t y) { return grabFrom(root_, x, y); }
  // The same, where `changed` are the areas (in the picture's pixels) that changed since the
  // previous grab, and `fresh` an area that must come from the server whatever changed (where
  // the caller draws the cursor into the picture). Through MIT-SHM a buffer keeps the picture it
  // last held, so only the rows that changed since then are asked for again, each run of rows
  // straight into its place; a buffer that holds nothing yet, or too many runs, is grabbed
  // whole. Every other grab counts as anything having changed.
  Result grabChanged(std::int32_t x, std::int32_t y, const std::vector<PixelRect>& changed,
                     const std::optional<PixelRect>& fresh);
  // The same of another drawable of the root's depth (a pixmap), into the same pool, so that the
  // pictures of both count against one capacity.
  Result grabFrom(xcb_drawable_t drawable, std::int32_t x, std::int32_t y);

  // The rows the last grab asked the server for (the whole height for a whole grab).
  std::int32_t rowsGrabbedLastTime() const { return rowsGrabbed_; }

  bool usesShm() const { return shm_.has_value(); }
  std::int32_t width() const { return width_; }
  std::int32_t height() const { return height_; }

 private:
  struct Segment;
  ScreenGrabber(std::shared_ptr<Connection> connection, xcb_drawable_t root, std::int32_t width,
                std::int32_t height, PixelFormat format)
      : connection_(std::move(connection)),
        root_(root),
        width_(width),
        height_(height),
        format_(std::move(format)),
        serverStride_(format_.bytesPerRow(width)) {}
  // The picture of a segment into which the server has just written `runs` (first row, count).
  GrabbedImage pictureOf(std::shared_ptr<Segment> segment,
                         const std::vector<std::pair<std::int32_t, std::int32_t>>& runs);

  std::shared_ptr<Connection> connection_;
  xcb_drawable_t root_;
  std::int32_t width_;
  std::int32_t height_;
  PixelFormat format_;
  std::size_t serverStride_;  // bytes of one row as the server writes it
  // Marks what changed in every buffer but `filled`: the rows of `changed`, or everything.
  void markStale(const Segment* filled, const std::vector<PixelRect>* changed);

  std::optional<base::RecyclingPool<Segment>> shm_;
  std::optional<base::RecyclingPool<base::Surface>> plain_;
  // Every segment the pool has made; they live as long as the pool does.
  std::shared_ptr<std::vector<Segment*>> segments_ = std::make_shared<std::vector<Segment*>>();
  std::int32_t rowsGrabbed_ = 0;
};

}  // namespace sharecap::platform::x11
