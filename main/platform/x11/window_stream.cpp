#include "platform/x11/window_stream.h"

#include <xcb/composite.h>
#include <xcb/damage.h>
#include <xcb/xfixes.h>

#include <algorithm>
#include <chrono>
#include <optional>
#include <vector>

#include "base/recycling_pool.h"
#include "platform/x11/connection.h"
#include "platform/x11/cursor_overlay.h"
#include "platform/x11/extensions.h"
#include "platform/x11/picture_scaler.h"
#include "platform/x11/screen_grabber.h"

namespace sharecap::platform::x11 {

using Clock = std::chrono::steady_clock;

namespace {

// The longest the producer sleeps before it looks for the window's destruction.
constexpr auto kEventCheckInterval = std::chrono::milliseconds(100);

}  // namespace

// What a running capture works with: its own connection, what the server offers, the window.
struct WindowStream::Session {
  std::shared_ptr<Connection> connection;
  Extensions extensions;
  xcb_window_t window = XCB_NONE;
  // The id under which the window's pixmap is named; the same id is named again after the old
  // pixmap is freed, so the grabber keeps reading the same drawable.
  xcb_pixmap_t pixmap = XCB_NONE;
  xcb_damage_damage_t damage = XCB_NONE;
  xcb_xfixes_region_t region = XCB_NONE;
};

Error WindowStream::windowGoneError() {
  return makeError(ErrorCode::windowGone, "The window is no longer available");
}

WindowStream::WindowStream(DesktopIndependentWindowFilter filter, StreamConfiguration configuration,
                           StreamDelegate& delegate)
    : ProducerStream(delegate), filter_(std::move(filter)), configuration_(configuration) {}

WindowStream::~WindowStream() { endProducer(); }

std::variant<Error, WindowStream::Producer> WindowStream::prepare() {
  auto opened = Connection::open();
  if (auto* error = std::get_if<Error>(&opened)) return *error;
  auto session = std::make_shared<Session>();
  session->connection = std::make_shared<Connection>(std::move(std::get<Connection>(opened)));
  const Connection& connection = *session->connection;
  xcb_connection_t* c = connection.get();
  session->extensions = probeExtensions(c);
  const Extensions& e = session->extensions;
  const xcb_window_t window = filter_.window.windowID;
  session->window = window;
  // Watching for the window's destruction starts before it is looked at, so that no end
  // between the two goes unseen.
  const std::uint32_t events = XCB_EVENT_MASK_STRUCTURE_NOTIFY;
  xcb_change_window_attributes(c, window, XCB_CW_EVENT_MASK, &events);
  if (!readReply(c, xcb_get_window_attributes_reply, xcb_get_window_attributes(c, window))) {
    return connection.broken() ? connection.lostError() : windowGoneError();
  }
  if (e.composite) {
    xcb_composite_redirect_window(c, window, XCB_COMPOSITE_REDIRECT_AUTOMATIC);
    session->pixmap = xcb_generate_id(c);
  }
  if (e.damage && e.xfixes) {
    session->damage = xcb_generate_id(c);
    xcb_damage_create(c, session->damage, window, XCB_DAMAGE_REPORT_LEVEL_NON_EMPTY);
    session->region = xcb_generate_id(c);
    xcb_xfixes_create_region(c, session->region, 0, nullptr);
  }
  if (e.xfixes && configuration_.showsCursor) {
    xcb_xfixes_select_cursor_input(c, connection.root(),
                                   XCB_XFIXES_CURSOR_NOTIFY_MASK_DISPLAY_CURSOR);
  }
  xcb_flush(c);
  if (connection.broken()) return connection.lostError();
  return [this, session] { produce(session); };
}

void WindowStream::produce(const std::shared_ptr<Session>& session) {
  Connection& connection = *session->connection;
  xcb_connection_t* c = connection.get();
  const Extensions& e = session->extensions;
  const xcb_window_t window = session->window;
  const bool composite = session->pixmap != XCB_NONE;
  const auto outWidth = static_cast<std::int32_t>(configuration_.width);
  const auto outHeight = static_cast<std::int32_t>(configuration_.height);
  const auto depth = static_cast<std::size_t>(std::max(configuration_.queueDepth, 1));
  const bool drawCursor = configuration_.showsCursor && e.xfixes;
  const auto& interval = configuration_.minimumFrameInterval;
  const auto period = std::max<Clock::duration>(
      std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(
          static_cast<double>(interval.value) / std::max(interval.timescale, 1))),
      std::chrono::milliseconds(1));

  // The window's size (without its border) that the pictures are made for, and everything that
  // depends on it, remade when it changes.
  std::int32_t width = 0;
  std::int32_t height = 0;
  std::int32_t border = 0;
  bool named = false;  // the pixmap id names the window's current pixmap
  std::optional<ScreenGrabber> grabber;
  std::optional<base::RecyclingPool<base::Surface>> scaledPool;
  Placement placement;
  bool scaled = false;
  std::uint64_t generation = 0;  // tells a scaled surface whose bars are stale
  const auto setUp = [&]() -> std::optional<Error> {
    scaled = width != outWidth || height != outHeight;
    grabber.reset();
    // Scaled pictures are delivered from their own pool; the grab then needs a single buffer.
    auto made =
        ScreenGrabber::make(session->connection, e.shm, composite ? session->pixmap : window, width,
                            height, scaled ? 1 : depth);
    if (auto* error = std::get_if<Error>(&made)) return *error;
    grabber.emplace(std::move(std::get<ScreenGrabber>(made)));
    placement = fitInside(width, height, outWidth, outHeight);
    if (scaled) {
      scaledPool.emplace(base::makeSurfacePool(outWidth, outHeight, depth));
    } else {
      scaledPool.reset();
    }
    ++generation;
    return std::nullopt;
  };
  const auto releasePixmap = [&] {
    if (named) xcb_free_pixmap(c, session->pixmap);
    named = false;
  };
  const auto idle = [&] {
    auto sample = std::make_shared<SampleBuffer>();
    FrameInfo info;
    info.status = static_cast<std::int64_t>(FrameStatus::idle);
    sample->setSampleAttachments(std::vector<FrameInfo>{info});
    deliver(std::move(sample));
  };

  bool wholePicture = true;        // the next picture is reported as all new
  std::vector<PixelRect> changed;  // changed areas since the last picture, window pixels
  CursorOverlay cursor;
  bool cursorImageStale = true;          // fetch the cursor's picture on the next tick
  std::optional<PixelRect> cursorDrawn;  // where the last picture has the cursor, window pixels
  std::uint32_t cursorSerialDrawn = 0;
  bool destroyed = false;

  for (auto deadline = Clock::now();; deadline += period) {
    // Slept in slices, so that a destroyed window ends the stream promptly at any rate.
    for (;;) {
      const auto slice = std::min(deadline, Clock::now() + kEventCheckInterval);
      if (!sleepUntil(slice)) return;
      while (xcb_generic_event_t* event = xcb_poll_for_event(c)) {
        const std::uint8_t type = event->response_type & 0x7F;
        if (type == XCB_DESTROY_NOTIFY &&
            reinterpret_cast<xcb_destroy_notify_event_t*>(event)->window == window) {
          destroyed = true;
        }
        if (e.xfixes && type == e.xfixesEventBase + XCB_XFIXES_CURSOR_NOTIFY) {
          cursorImageStale = true;
        }
        std::free(event);
      }
      if (destroyed) {
        fail(windowGoneError());
        return;
      }
      if (connection.broken()) {
        fail(connection.lostError());
        return;
      }
      if (slice >= deadline) break;
    }
    const auto now = Clock::now();
    if (now - deadline > period) deadline = now;  // behind: start again from now, no burst

    // This tick's questions go out together and cost one round trip.
    const auto attributesCookie = xcb_get_window_attributes(c, window);
    const auto geometryCookie = xcb_get_geometry(c, window);
    xcb_xfixes_fetch_region_cookie_t regionCookie{};
    xcb_query_pointer_cookie_t pointerCookie{};
    xcb_xfixes_get_cursor_image_cookie_t imageCookie{};
    const bool tracksDamage = session->damage != XCB_NONE;
    if (tracksDamage) {
      xcb_damage_subtract(c, session->damage, XCB_NONE, session->region);
      regionCookie = xcb_xfixes_fetch_region(c, session->region);
    }
    const bool fetchImage = drawCursor && cursorImageStale;
    if (drawCursor) pointerCookie = xcb_query_pointer(c, window);
    if (fetchImage) imageCookie = xcb_xfixes_get_cursor_image(c);

    auto attributes = readReply(c, xcb_get_window_attributes_reply, attributesCookie);
    auto geometry = readReply(c, xcb_get_geometry_reply, geometryCookie);
    Reply<xcb_xfixes_fetch_region_reply_t> region;
    if (tracksDamage) region = readReply(c, xcb_xfixes_fetch_region_reply, regionCookie);
    Reply<xcb_query_pointer_reply_t> pointer;
    if (drawCursor) pointer = readReply(c, xcb_query_pointer_reply, pointerCookie);
    if (fetchImage) {
      if (auto image = readReply(c, xcb_xfixes_get_cursor_image_reply, imageCookie)) {
        CursorImage picture;
        picture.width = image->width;
        picture.height = image->height;
        picture.hotX = image->xhot;
        picture.hotY = image->yhot;
        picture.serial = image->cursor_serial;
        const std::uint32_t* argb = xcb_xfixes_get_cursor_image_cursor_image(image.get());
        picture.argb.assign(argb,
                            argb + xcb_xfixes_get_cursor_image_cursor_image_length(image.get()));
        cursor.setImage(std::move(picture));
        cursorImageStale = false;
      }
    }
    if (connection.broken()) {
      fail(connection.lostError());
      return;
    }
    if (!attributes || !geometry) {
      fail(windowGoneError());
      return;
    }

    if (attributes->map_state != XCB_MAP_STATE_VIEWABLE) {
      // Minimised or unmapped: nothing to show until it is back, and then a whole picture.
      releasePixmap();
      changed.clear();
      wholePicture = true;
      cursorDrawn.reset();
      idle();
      continue;
    }
    if (!grabber || geometry->width != width || geometry->height != height ||
        geometry->border_width != border) {
      releasePixmap();
      width = geometry->width;
      height = geometry->height;
      border = geometry->border_width;
      if (auto error = setUp()) {
        fail(*error);
        return;
      }
      wholePicture = true;
    }
    if (composite && !named) {
      xcb_generic_error_t* error = xcb_request_check(
          c, xcb_composite_name_window_pixmap_checked(c, window, session->pixmap));
      if (error != nullptr) {
        // Unmapped between the question and the naming: it shows again on a later tick.
        std::free(error);
        idle();
        continue;
      }
      named = true;
      wholePicture = true;
    }

    if (region) {
      const xcb_rectangle_t* rects = xcb_xfixes_fetch_region_rectangles(region.get());
      const int count = xcb_xfixes_fetch_region_rectangles_length(region.get());
      for (int i = 0; i < count; ++i) {
        const PixelRect r{rects[i].x, rects[i].y, rects[i].width, rects[i].height};
        if (auto clipped = clipTo(r, width, height)) changed.push_back(*clipped);
      }
    } else {
      wholePicture = true;  // without Damage every tick is a new picture
    }
    std::optional<PixelRect> cursorNow;
    if (pointer && pointer->same_screen != 0 && pointer->win_x >= 0 && pointer->win_y >= 0 &&
        pointer->win_x < width && pointer->win_y < height) {
      cursorNow = cursor.footprint(pointer->win_x, pointer->win_y);
    }
    const bool cursorMoved = cursorNow.has_value() != cursorDrawn.has_value() ||
                             (cursorNow && (!sameRect(*cursorNow, *cursorDrawn) ||
                                            cursor.image().serial != cursorSerialDrawn));

    if (!wholePicture && changed.empty() && !cursorMoved) {
      idle();
      continue;
    }
    if (cursorMoved) {
      for (const auto& r : {cursorNow, cursorDrawn}) {
        if (r) {
          if (auto clipped = clipTo(*r, width, height)) changed.push_back(*clipped);
        }
      }
    }

    // The delivered surface is taken before the grab, so that a full pool costs no grab.
    std::shared_ptr<base::Surface> output;
    if (scaled) {
      output = scaledPool->acquire();
      if (!output) continue;  // the program holds every picture: the changes wait for the next
    }
    // The pixmap holds the border too; the window's own pixels start inside it.
    auto grabbed = composite ? grabber->grab(border, border) : grabber->grab(0, 0);
    if (auto* error = std::get_if<Error>(&grabbed)) {
      if (connection.broken()) {
        fail(*error);
        return;
      }
      // The window went away or was unmapped since this tick's questions; the next tick tells.
      releasePixmap();
      continue;
    }
    if (std::holds_alternative<ScreenGrabber::Busy>(grabbed)) continue;
    GrabbedImage& image = std::get<GrabbedImage>(grabbed);
    if (cursorNow) {
      cursor.draw(image.pixels, image.bytesPerRow, image.width, image.height,
                  cursorNow->x + cursor.image().hotX, cursorNow->y + cursor.image().hotY);
    }
    cursorDrawn = cursorNow;
    cursorSerialDrawn = cursor.image().serial;

    FrameInfo info;
    info.status = static_cast<std::int64_t>(FrameStatus::complete);
    if (!wholePicture && changed.size() <= kMaxDirtyRects) {
      std::vector<PixelRect> rects;
      rects.reserve(changed.size());
      for (const PixelRect& r : changed) {
        const PixelRect mapped =
            scaled ? mapRect(r, width, height, placement, outWidth, outHeight) : r;
        if (mapped.width > 0 && mapped.height > 0) rects.push_back(mapped);
      }
      info.dirtyRects = std::move(rects);
    }
    changed.clear();
    wholePicture = false;

    auto sample = std::make_shared<SampleBuffer>();
    sample->setSampleAttachments(std::vector<FrameInfo>{info});
    if (scaled) {
      scalePicture(image.pixels, image.bytesPerRow, image.width, image.height,
                   output->pixels.data(), output->bytesPerRow, outWidth, outHeight, placement,
                   output->sequence != generation);
      output->sequence = generation;
      const std::uint8_t* pixels = output->pixels.data();
      const std::size_t stride = output->bytesPerRow;
      sample->setImageBuffer(PixelBuffer(outWidth, outHeight, stride, pixels, std::move(output)));
    } else {
      const std::uint8_t* pixels = image.pixels;
      sample->setImageBuffer(PixelBuffer(image.width, image.height, image.bytesPerRow, pixels,
                                         std::move(image.backing)));
    }
    deliver(std::move(sample));
  }
}

}  // namespace sharecap::platform::x11
