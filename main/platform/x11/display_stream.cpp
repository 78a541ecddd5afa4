#include "platform/x11/display_stream.h"

#include <xcb/damage.h>
#include <xcb/randr.h>
#include <xcb/xfixes.h>
#include <xcb/xinput.h>

#include <algorithm>
#include <chrono>
#include <optional>
#include <vector>

#include "base/recycling_pool.h"
#include "platform/x11/connection.h"
#include "platform/x11/content_query.h"
#include "platform/x11/cursor_overlay.h"
#include "platform/x11/exclusion_compositor.h"
#include "platform/x11/extensions.h"
#include "platform/x11/picture_scaler.h"
#include "platform/x11/screen_grabber.h"

namespace sharecap::platform::x11 {

using Clock = std::chrono::steady_clock;

namespace {

// How often the monitor's geometry is checked when the server has sent no RandR event (Xvfb
// sends none when a monitor is laid or removed with xrandr --setmonitor or --delmonitor).
constexpr auto kMonitorCheckInterval = std::chrono::seconds(1);
// How often the pointer is asked for when XInput reports no motion: a warp (a program moving the
// pointer) makes no raw motion.
constexpr auto kPointerCheckInterval = std::chrono::milliseconds(250);

std::string displayText(std::uint32_t id, const Connection& connection) {
  return "Display " + std::to_string(id) + " of X display \"" + connection.displayName() + "\"";
}

}  // namespace

// What a running capture works with: its own connection, what the server offers, the monitor.
struct DisplayStream::Session {
  std::shared_ptr<Connection> connection;
  Extensions extensions;
  Monitor monitor;
  xcb_damage_damage_t damage = XCB_NONE;
  xcb_xfixes_region_t region = XCB_NONE;
  // Present when the filter leaves windows out.
  std::unique_ptr<ExclusionCompositor> compositor;
};

DisplayStream::DisplayStream(DisplayFilter filter, StreamConfiguration configuration,
                             StreamDelegate& delegate)
    : ProducerStream(delegate), filter_(std::move(filter)), configuration_(configuration) {}

DisplayStream::~DisplayStream() { endProducer(); }

std::variant<Error, DisplayStream::Producer> DisplayStream::prepare() {
  auto opened = Connection::open();
  if (auto* error = std::get_if<Error>(&opened)) return *error;
  auto session = std::make_shared<Session>();
  session->connection = std::make_shared<Connection>(std::move(std::get<Connection>(opened)));
  const Connection& connection = *session->connection;
  xcb_connection_t* c = connection.get();
  session->extensions = probeExtensions(c);
  const std::uint32_t id = filter_.display.displayID;
  bool found = false;
  for (const Monitor& m : queryMonitors(connection, session->extensions)) {
    if (m.id == id) {
      session->monitor = m;
      found = true;
      break;
    }
  }
  if (!found)
    return makeError(ErrorCode::displayGone, displayText(id, connection) + " is not there");
  const Extensions& e = session->extensions;
  const xcb_window_t root = session->monitor.root;
  if (WindowRule rule = WindowRule::of(filter_); !rule.showsEverything()) {
    session->compositor =
        std::make_unique<ExclusionCompositor>(session->connection, e, std::move(rule));
  }
  if (e.damage && e.xfixes) {
    session->damage = xcb_generate_id(c);
    xcb_damage_create(c, session->damage, root, XCB_DAMAGE_REPORT_LEVEL_NON_EMPTY);
    session->region = xcb_generate_id(c);
    xcb_xfixes_create_region(c, session->region, 0, nullptr);
  }
  if (e.xfixes && configuration_.showsCursor) {
    xcb_xfixes_select_cursor_input(c, root, XCB_XFIXES_CURSOR_NOTIFY_MASK_DISPLAY_CURSOR);
  }
  if (e.xinput2 && configuration_.showsCursor) {
    // Raw motion comes from every pointer move, wherever the pointer is: a still pointer then
    // costs no request.
    struct {
      xcb_input_event_mask_t head;
      std::uint32_t bits;
    } mask{{XCB_INPUT_DEVICE_ALL_MASTER, 1}, XCB_INPUT_XI_EVENT_MASK_RAW_MOTION};
    xcb_input_xi_select_events(c, root, 1, &mask.head);
  }
  if (e.randr) {
    xcb_randr_select_input(c, root,
                           XCB_RANDR_NOTIFY_MASK_SCREEN_CHANGE | XCB_RANDR_NOTIFY_MASK_CRTC_CHANGE |
                               XCB_RANDR_NOTIFY_MASK_OUTPUT_CHANGE);
  }
  xcb_flush(c);
  if (connection.broken()) return connection.lostError();
  return [this, session] { produce(session); };
}

void DisplayStream::produce(const std::shared_ptr<Session>& session) {
  Connection& connection = *session->connection;
  xcb_connection_t* c = connection.get();
  const Extensions& e = session->extensions;
  Monitor monitor = session->monitor;
  const xcb_window_t root = monitor.root;
  const auto outWidth = static_cast<std::int32_t>(configuration_.width);
  const auto outHeight = static_cast<std::int32_t>(configuration_.height);
  const auto depth = static_cast<std::size_t>(std::max(configuration_.queueDepth, 1));
  const bool drawCursor = configuration_.showsCursor && e.xfixes;
  const auto& interval = configuration_.minimumFrameInterval;
  const auto period = std::max<Clock::duration>(
      std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(
          static_cast<double>(interval.value) / std::max(interval.timescale, 1))),
      std::chrono::milliseconds(1));

  // Everything that depends on the monitor's size, remade when it changes.
  std::optional<ScreenGrabber> grabber;
  std::optional<base::RecyclingPool<base::Surface>> scaledPool;
  Placement placement;
  bool scaled = false;
  std::uint64_t generation = 0;  // tells a scaled surface whose bars are stale
  const auto setUp = [&]() -> std::optional<Error> {
    scaled = monitor.width != outWidth || monitor.height != outHeight;
    grabber.reset();
    // Scaled pictures are delivered from their own pool; the grab then needs a single buffer.
    auto made = ScreenGrabber::make(session->connection, e.shm, root, monitor.width, monitor.height,
                                    scaled ? 1 : depth);
    if (auto* error = std::get_if<Error>(&made)) return *error;
    grabber.emplace(std::move(std::get<ScreenGrabber>(made)));
    placement = fitInside(monitor.width, monitor.height, outWidth, outHeight);
    if (scaled) {
      scaledPool.emplace(base::makeSurfacePool(outWidth, outHeight, depth));
    } else {
      scaledPool.reset();
    }
    ++generation;
    return std::nullopt;
  };
  if (auto error = setUp()) {
    fail(*error);
    return;
  }

  bool wholePicture = true;        // the next picture is reported as all new
  std::vector<PixelRect> changed;  // changed areas since the last picture, monitor pixels
  CursorOverlay cursor;
  bool cursorImageStale = true;          // fetch the cursor's picture on the next tick
  std::optional<PixelRect> cursorDrawn;  // where the last picture has the cursor, monitor pixels
  std::uint32_t cursorSerialDrawn = 0;
  auto nextMonitorCheck = Clock::now() + kMonitorCheckInterval;
  bool monitorsChanged = false;
  // The screen's damage is reported once each time it stops being empty, so a tick after which no
  // report came has nothing to fetch: a still screen costs no request for it.
  bool screenDamaged = true;
  bool idleSent = false;  // since the last picture
  // Where the pointer was last seen, in root coordinates; absent while it is on another screen.
  std::optional<std::pair<std::int32_t, std::int32_t>> pointerAt;
  bool pointerMoved = true;  // raw motion reported since the pointer was last asked for
  auto nextPointerCheck = Clock::now();

  // Notes what an event of the connection says; the event stays the caller's.
  const auto handle = [&](const xcb_generic_event_t* event) {
    if (session->compositor) session->compositor->handleEvent(*event);
    const std::uint8_t type = event->response_type & 0x7F;
    if (e.xfixes && type == e.xfixesEventBase + XCB_XFIXES_CURSOR_NOTIFY) cursorImageStale = true;
    if (e.xinput2 && type == XCB_GE_GENERIC) {
      const auto* generic = reinterpret_cast<const xcb_ge_generic_event_t*>(event);
      if (generic->extension == e.xinputOpcode && generic->event_type == XCB_INPUT_RAW_MOTION) {
        pointerMoved = true;
      }
    }
    if (e.damage && type == e.damageEventBase + XCB_DAMAGE_NOTIFY &&
        reinterpret_cast<const xcb_damage_notify_event_t*>(event)->damage == session->damage) {
      screenDamaged = true;
    }
    if (e.randr && (type == e.randrEventBase + XCB_RANDR_SCREEN_CHANGE_NOTIFY ||
                    type == e.randrEventBase + XCB_RANDR_NOTIFY)) {
      monitorsChanged = true;
    }
  };

  const int connectionFd = xcb_get_file_descriptor(c);
  bool mayWakeEarly = false;  // no early tick since the last regular one
  for (auto deadline = Clock::now();; deadline += period) {
    // At rest (a tick has passed since the last picture, so the minimum interval is kept), a
    // change is served as soon as the server reports it instead of at the next tick. At most one
    // such early tick comes between two regular ones, so events that change nothing on this
    // monitor (the pointer moving on another) cannot make the ticks run faster than twice the
    // frame rate.
    const bool waitForServer = idleSent && mayWakeEarly;
    bool early = false;
    if (waitForServer) {
      // Events that an earlier reply brought along wait in XCB's queue, not on the socket.
      while (xcb_generic_event_t* event = xcb_poll_for_queued_event(c)) {
        handle(event);
        std::free(event);
      }
      early = screenDamaged || pointerMoved || cursorImageStale || monitorsChanged;
    }
    const bool going =
        early ? sleepUntil(Clock::now())
              : (waitForServer ? sleepUntilReadable(deadline, connectionFd) : sleepUntil(deadline));
    if (!going) return;
    const auto now = Clock::now();
    early = early || now < deadline;
    mayWakeEarly = !early;
    if (early) deadline = now;                    // woken early: the ticks go on from here
    if (now - deadline > period) deadline = now;  // behind: start again from now, no burst

    while (xcb_generic_event_t* event = xcb_poll_for_event(c)) {
      handle(event);
      std::free(event);
    }
    if (connection.broken()) {
      fail(connection.lostError());
      return;
    }

    if (monitorsChanged || now >= nextMonitorCheck) {
      monitorsChanged = false;
      nextMonitorCheck = now + kMonitorCheckInterval;
      std::optional<Monitor> current;
      for (const Monitor& m : queryMonitors(connection, e)) {
        if (m.id == monitor.id) current = m;
      }
      if (connection.broken()) {
        fail(connection.lostError());
        return;
      }
      if (!current) {
        fail(makeError(ErrorCode::displayGone,
                       displayText(monitor.id, connection) + " is no longer available"));
        return;
      }
      if (current->x != monitor.x || current->y != monitor.y || current->width != monitor.width ||
          current->height != monitor.height) {
        monitor = *current;
        if (auto error = setUp()) {
          fail(*error);
          return;
        }
        wholePicture = true;
      }
    }

    // This tick's questions go out together and cost one round trip.
    xcb_xfixes_fetch_region_cookie_t regionCookie{};
    xcb_query_pointer_cookie_t pointerCookie{};
    xcb_xfixes_get_cursor_image_cookie_t imageCookie{};
    const bool tracksDamage = session->damage != XCB_NONE;
    const bool fetchDamage = tracksDamage && screenDamaged;
    if (fetchDamage) {
      screenDamaged = false;
      xcb_damage_subtract(c, session->damage, XCB_NONE, session->region);
      regionCookie = xcb_xfixes_fetch_region(c, session->region);
    }
    const bool fetchImage = drawCursor && cursorImageStale;
    const bool askPointer =
        drawCursor && (!e.xinput2 || pointerMoved || fetchImage || now >= nextPointerCheck);
    if (askPointer) {
      pointerMoved = false;
      nextPointerCheck = now + kPointerCheckInterval;
      pointerCookie = xcb_query_pointer(c, root);
    }
    if (fetchImage) imageCookie = xcb_xfixes_get_cursor_image(c);

    if (fetchDamage) {
      if (auto region = readReply(c, xcb_xfixes_fetch_region_reply, regionCookie)) {
        const xcb_rectangle_t* rects = xcb_xfixes_fetch_region_rectangles(region.get());
        const int count = xcb_xfixes_fetch_region_rectangles_length(region.get());
        for (int i = 0; i < count; ++i) {
          const PixelRect r{rects[i].x - monitor.x, rects[i].y - monitor.y, rects[i].width,
                            rects[i].height};
          if (auto clipped = clipTo(r, monitor.width, monitor.height)) changed.push_back(*clipped);
        }
      }
    } else if (!tracksDamage) {
      wholePicture = true;  // without Damage every tick is a new picture
    }
    if (session->compositor) session->compositor->collectChanges(monitor, changed);
    std::optional<PixelRect> cursorNow;
    if (drawCursor) {
      if (askPointer) {
        auto pointer = readReply(c, xcb_query_pointer_reply, pointerCookie);
        pointerAt.reset();
        if (pointer && pointer->same_screen != 0)
          pointerAt.emplace(pointer->root_x, pointer->root_y);
      }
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
      if (pointerAt) {
        const PixelRect at =
            cursor.footprint(pointerAt->first - monitor.x, pointerAt->second - monitor.y);
        cursorNow = clipTo(at, monitor.width, monitor.height).has_value()
                        ? std::optional<PixelRect>(at)
                        : std::nullopt;
      }
    }
    const bool cursorMoved = cursorNow.has_value() != cursorDrawn.has_value() ||
                             (cursorNow && (!sameRect(*cursorNow, *cursorDrawn) ||
                                            cursor.image().serial != cursorSerialDrawn));

    if (!wholePicture && changed.empty() && !cursorMoved) {
      // One idle sample says that the screen has come to rest; the ticks after it deliver
      // nothing, so a still screen costs no wake-up of the program.
      if (!idleSent) {
        idleSent = true;
        auto sample = std::make_shared<SampleBuffer>();
        FrameInfo info;
        info.status = static_cast<std::int64_t>(FrameStatus::idle);
        sample->setSampleAttachments(std::vector<FrameInfo>{info});
        deliver(std::move(sample));
      }
      continue;
    }
    if (cursorMoved) {
      for (const auto& r : {cursorNow, cursorDrawn}) {
        if (r) {
          if (auto clipped = clipTo(*r, monitor.width, monitor.height)) changed.push_back(*clipped);
        }
      }
    }

    // The delivered surface is taken before the grab, so that a full pool costs no grab.
    std::shared_ptr<base::Surface> output;
    if (scaled) {
      output = scaledPool->acquire();
      if (!output) continue;  // the program holds every picture: the changes wait for the next
    }
    auto grabbed = session->compositor
                       ? session->compositor->grab(*grabber, monitor, changed, wholePicture)
                       : grabber->grab(monitor.x, monitor.y);
    if (auto* error = std::get_if<Error>(&grabbed)) {
      fail(*error);
      return;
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
            scaled ? mapRect(r, monitor.width, monitor.height, placement, outWidth, outHeight) : r;
        if (mapped.width > 0 && mapped.height > 0) rects.push_back(mapped);
      }
      info.dirtyRects = std::move(rects);
    }
    changed.clear();
    wholePicture = false;
    idleSent = false;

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
