/*
 * Grabs pictures of a drawable into pooled buffers, through shared memory when the server can
 * attach it and through ordinary replies otherwise. make settles which of the two pools exists,
 * and the grabs follow that choice. With shared memory, each segment keeps its last picture and a
 * record of the rows that have gone out of date since, so grabChanged can ask for those rows
 * alone. That record holds only if every grab passes its changes to the other segments through
 * markStale. pictureOf then converts the fetched rows where needed and ties the buffer's lifetime
 * to the image.
 */
#include "platform/x11/screen_grabber.h"

#include <sys/ipc.h>
#include <sys/shm.h>
#include <xcb/shm.h>

#include <algorithm>
#include <cstring>

#include "base/picture_placement.h"

namespace sharecap::platform::x11 {

// One shared-memory segment attached to the server. The segment is marked for removal as soon as
// the server has attached it, so the kernel frees it when both sides are gone, even if this
// process is killed.
struct ScreenGrabber::Segment {
  // Keeps the connection alive for the detach in the destructor, however long the picture is held.
  std::shared_ptr<Connection> connection;
  xcb_shm_seg_t id = 0;
  std::uint8_t* address = nullptr;
  // What the segment's picture lacks: everything, or the rows marked in `staleRows`, which
  // changed on the screen since it was grabbed. `drawnOver` is where its user drew into it.
  bool allStale = true;
  std::vector<char> staleRows;
  std::optional<PixelRect> drawnOver;
  // The segment's picture in the program's layout, when the server's is another; else empty.
  std::vector<std::uint8_t> converted;

  Segment() = default;
  Segment(const Segment&) = delete;
  Segment& operator=(const Segment&) = delete;
  // Relies on make building a Segment only after both attaches succeeded. The detach has no reply
  // to wait for, so the flush is what sends it; the local mapping goes even when the connection is
  // broken.
  ~Segment() {
    if (!connection->broken()) {
      xcb_shm_detach(connection->get(), id);
      xcb_flush(connection->get());
    }
    shmdt(address);
  }

  static std::unique_ptr<Segment> make(std::shared_ptr<Connection> connection, std::size_t size) {
    const int shmid = shmget(IPC_PRIVATE, size, IPC_CREAT | 0600);
    if (shmid < 0) return nullptr;
    void* address = shmat(shmid, nullptr, 0);
    if (address == reinterpret_cast<void*>(-1)) {
      shmctl(shmid, IPC_RMID, nullptr);
      return nullptr;
    }
    xcb_connection_t* c = connection->get();
    const xcb_shm_seg_t id = xcb_generate_id(c);
    // Waits for the server's answer, so that the removal mark below is not set before the server
    // has attached the segment or refused it. The last argument, 0, lets the server write into it.
    xcb_generic_error_t* error = xcb_request_check(c, xcb_shm_attach_checked(c, id, shmid, 0));
    shmctl(shmid, IPC_RMID, nullptr);
    if (error != nullptr) {
      std::free(error);
      shmdt(address);
      return nullptr;
    }
    auto segment = std::make_unique<Segment>();
    segment->connection = std::move(connection);
    segment->id = id;
    segment->address = static_cast<std::uint8_t*>(address);
    return segment;
  }
};

std::variant<ScreenGrabber, Error> ScreenGrabber::make(std::shared_ptr<Connection> connection,
                                                       bool tryShm, xcb_drawable_t root,
                                                       std::int32_t width, std::int32_t height,
                                                       std::size_t capacity,
                                                       std::optional<PixelFormat> format) {
  if (!format) format = PixelFormat::ofRoot(connection->get(), *connection->screen());
  if (!format) {
    return makeError(ErrorCode::grabFailed, "X display \"" + connection->displayName() +
                                                "\" uses pixels this program cannot read");
  }
  const bool native = format->native();
  ScreenGrabber grabber(connection, root, width, height, std::move(*format));
  const std::size_t size = grabber.serverStride_ * static_cast<std::size_t>(height);
  const std::size_t convertedSize =
      native ? 0 : static_cast<std::size_t>(width) * static_cast<std::size_t>(height) * 4;
  if (tryShm) {
    // One segment made now tells whether the server can attach ours at all.
    if (auto first = Segment::make(connection, size)) {
      // The shared_ptr keeps the lambda copyable, and all its copies then share the one segment
      // made as a test. The first call takes it and leaves null behind, so later calls make new
      // ones.
      auto shared = std::make_shared<std::unique_ptr<Segment>>(std::move(first));
      grabber.shm_.emplace(capacity,
                           [connection, size, convertedSize, shared, segments = grabber.segments_,
                            height]() -> std::unique_ptr<Segment> {
                             std::unique_ptr<Segment> segment =
                                 *shared ? std::move(*shared) : Segment::make(connection, size);
                             if (segment) {
                               segment->staleRows.assign(static_cast<std::size_t>(height), 0);
                               // Stays empty for a native format, which pictureOf takes to mean
                               // that the segment itself is the picture.
                               segment->converted.assign(convertedSize, 0);
                               // The list is shared with the lambda rather than reached through
                               // the grabber, which is moved when make returns.
                               segments->push_back(segment.get());
                             }
                             return segment;
                           });
    }
  }
  // Reached when shared memory was not wanted or the test segment failed.
  if (!grabber.shm_) grabber.plain_.emplace(base::makeSurfacePool(width, height, capacity));
  return grabber;
}

// A null `changed` means that anything may have changed. The filled segment is skipped because its
// caller keeps its record; for the others only the record changes, not the pixels.
void ScreenGrabber::markStale(const Segment* filled, const std::vector<PixelRect>* changed) {
  for (Segment* segment : *segments_) {
    if (segment == filled || segment->allStale) continue;
    if (changed == nullptr) {
      segment->allStale = true;
      continue;
    }
    for (const PixelRect& r : *changed) {
      const auto clipped = base::clipTo(r, width_, height_);
      if (!clipped) continue;
      // Only whole rows are tracked, so a change one pixel wide marks its full row. Clipping keeps
      // the fill inside the height_ entries.
      std::fill_n(segment->staleRows.begin() + clipped->y, clipped->height, char{1});
    }
  }
}

ScreenGrabber::Result ScreenGrabber::grabChanged(std::int32_t x, std::int32_t y,
                                                 const std::vector<PixelRect>& changed,
                                                 const std::optional<PixelRect>& fresh) {
  if (!shm_) return grab(x, y);
  xcb_connection_t* c = connection_->get();
  std::shared_ptr<Segment> segment = shm_->acquire();
  // Nothing has been marked yet at this point, so after Busy the caller must pass the same areas
  // again with its next grab.
  if (!segment) return Busy{};
  Segment& s = *segment;
  markStale(&s, &changed);
  // The rows this segment needs: what changed since it was grabbed, what changed since the last
  // grab, where its user drew last time and where it will draw now.
  std::vector<char>& rows = s.staleRows;
  const auto mark = [&](const PixelRect& r) {
    if (const auto clipped = base::clipTo(r, width_, height_)) {
      std::fill_n(rows.begin() + clipped->y, clipped->height, char{1});
    }
  };
  for (const PixelRect& r : changed) mark(r);
  if (s.drawnOver) mark(*s.drawnOver);
  if (fresh) mark(*fresh);
  // Runs of rows, each one request; too many and the whole picture is one request instead.
  constexpr std::size_t kMostRuns = 16;
  std::vector<std::pair<std::int32_t, std::int32_t>> runs;
  // Collects neighbouring stale rows: with rows 3, 4, 5 and 9 marked, the runs are (3, 3) and (9,
  // 1). With no row marked there is no request, and the segment's picture is handed out as it
  // stands.
  for (std::int32_t row = 0; row < height_ && !s.allStale;) {
    if (!rows[static_cast<std::size_t>(row)]) {
      ++row;
      continue;
    }
    const std::int32_t first = row;
    while (row < height_ && rows[static_cast<std::size_t>(row)]) ++row;
    // A seventeenth run gives up on partial requests; the flag also ends the loop, and the runs
    // found so far are replaced below.
    if (runs.size() == kMostRuns) {
      s.allStale = true;
      break;
    }
    runs.emplace_back(first, row - first);
  }
  if (s.allStale) runs = {{0, height_}};
  const std::size_t stride = serverStride_;
  std::vector<xcb_shm_get_image_cookie_t> cookies;
  // All requests go out before any reply is read, so the runs do not each cost a round trip. The
  // offset puts rows at their own place in the segment: with a stride of 7680, a run from row 3
  // lands at byte 23040.
  for (const auto& [first, count] : runs) {
    cookies.push_back(xcb_shm_get_image(
        c, root_, static_cast<std::int16_t>(x), static_cast<std::int16_t>(y + first),
        static_cast<std::uint16_t>(width_), static_cast<std::uint16_t>(count), ~0U,
        XCB_IMAGE_FORMAT_Z_PIXMAP, s.id, static_cast<std::uint32_t>(first * stride)));
  }
  bool ok = true;
  // readReply stands left of && so that each cookie's reply is still collected after one has
  // failed.
  for (const auto& cookie : cookies) ok = readReply(c, xcb_shm_get_image_reply, cookie) && ok;
  if (!ok) {
    // Some runs may have been written and others not, so the next grab into this segment must be a
    // whole one.
    s.allStale = true;
    if (connection_->broken()) return connection_->lostError();
    return makeError(ErrorCode::grabFailed,
                     "X display \"" + connection_->displayName() + "\" refused the picture");
  }
  rowsGrabbed_ = 0;
  for (const auto& run : runs) rowsGrabbed_ += run.second;
  // The marks are cleared only after every run has arrived. Keeping `fresh` makes the next grab
  // into this segment fetch again the rows its user is about to draw over.
  std::fill(rows.begin(), rows.end(), char{0});
  s.allStale = false;
  s.drawnOver = fresh;
  return pictureOf(std::move(segment), runs);
}

GrabbedImage ScreenGrabber::pictureOf(
    std::shared_ptr<Segment> segment,
    const std::vector<std::pair<std::int32_t, std::int32_t>>& runs) {
  const std::size_t stride = static_cast<std::size_t>(width_) * 4;
  if (segment->converted.empty()) {
    // Read before the move below, which leaves `segment` null while the image keeps the memory
    // alive.
    std::uint8_t* pixels = segment->address;
    return GrabbedImage{std::move(segment), pixels, stride, width_, height_};
  }
  std::uint8_t* pixels = segment->converted.data();
  // Rows outside the runs still hold their pixels from earlier conversions, so only the fetched
  // ones are converted. Source and target offsets differ: with strides of 3840 and 7680, row 3 is
  // read at 11520 and written at 23040.
  for (const auto& [first, count] : runs) {
    const auto row = static_cast<std::size_t>(first);
    format_.convert(segment->address + row * serverStride_, serverStride_, pixels + row * stride,
                    stride, width_, count);
  }
  return GrabbedImage{std::move(segment), pixels, stride, width_, height_};
}

ScreenGrabber::Result ScreenGrabber::grabFrom(xcb_drawable_t drawable, std::int32_t x,
                                              std::int32_t y) {
  rowsGrabbed_ = height_;
  xcb_connection_t* c = connection_->get();
  const auto w = static_cast<std::uint16_t>(width_);
  const auto h = static_cast<std::uint16_t>(height_);
  const auto failed = [&]() -> Result {
    if (connection_->broken()) return connection_->lostError();
    return makeError(ErrorCode::grabFailed,
                     "X display \"" + connection_->displayName() + "\" refused the picture");
  };
  if (shm_) {
    std::shared_ptr<Segment> segment = shm_->acquire();
    if (!segment) return Busy{};
    auto reply = readReply(
        c, xcb_shm_get_image_reply,
        xcb_shm_get_image(c, drawable, static_cast<std::int16_t>(x), static_cast<std::int16_t>(y),
                          w, h, ~0U, XCB_IMAGE_FORMAT_Z_PIXMAP, segment->id, 0));
    // What a whole grab leaves in its segment (another drawable, a blanked or composed picture)
    // is not the screen's rows; the next partial grab of it starts again from a whole one.
    segment->allStale = true;
    // This call brings no list of changed areas, so the other segments cannot tell which rows they
    // now lack. It comes before the reply is checked, so a failed grab leaves them marked too.
    markStale(segment.get(), nullptr);
    if (!reply) return failed();
    return pictureOf(std::move(segment), {{0, height_}});
  }
  std::shared_ptr<base::Surface> surface = plain_->acquire();
  if (!surface) return Busy{};
  auto reply =
      readReply(c, xcb_get_image_reply,
                xcb_get_image(c, XCB_IMAGE_FORMAT_Z_PIXMAP, drawable, static_cast<std::int16_t>(x),
                              static_cast<std::int16_t>(y), w, h, ~0U));
  if (!reply) return failed();
  const auto length = static_cast<std::size_t>(xcb_get_image_data_length(reply.get()));
  // convert reads serverStride_ bytes for each of height_ rows, so a shorter reply would be read
  // past its end.
  if (length < serverStride_ * static_cast<std::size_t>(height_)) return failed();
  std::uint8_t* pixels = surface->pixels.data();
  const std::size_t stride = surface->bytesPerRow;
  // Native pixels are copied here as well, because the reply's memory is freed on return and the
  // surface has to outlive it.
  format_.convert(xcb_get_image_data(reply.get()), serverStride_, pixels, stride, width_, height_);
  return GrabbedImage{std::move(surface), pixels, stride, width_, height_};
}

}  // namespace sharecap::platform::x11
