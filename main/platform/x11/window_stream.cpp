#include "platform/x11/window_stream.h"

#include <xcb/composite.h>
#include <xcb/damage.h>
#include <xcb/xfixes.h>

#include <algorithm>
#include <chrono>
#include <optional>
#include <vector>

#include "platform/x11/connection.h"
#include "platform/x11/cursor_tracker.h"
#include "platform/x11/extensions.h"
#include "platform/x11/screen_grabber.h"

namespace sharecap::platform::x11 {

using Clock = std::chrono::steady_clock;

namespace {

// The longest the producer sleeps before it looks for the window's destruction.
constexpr auto kEventCheckInterval = std::chrono::milliseconds(100);

// One tick's questions to the server; absent ones were not asked.
struct Questions {
  xcb_get_window_attributes_cookie_t attributes{};
  xcb_get_geometry_cookie_t geometry{};
  std::optional<xcb_xfixes_fetch_region_cookie_t> damage;
  std::optional<xcb_query_pointer_cookie_t> pointer;
  std::optional<xcb_xfixes_get_cursor_image_cookie_t> cursorImage;
};

// What a tick ends with: a sample (a picture or an idle one), nothing (the program holds every
// picture, or the window changed under the grab: the next tick tells), or the error that ends
// the stream.
using Outcome = std::variant<std::shared_ptr<SampleBuffer>, std::monostate, Error>;

}  // namespace

// What a running capture works with (its own connection, what the server offers, the window),
// and what it knows between two ticks. Used on the producer thread only, once prepared.
struct WindowStream::Session {
  explicit Session(const StreamConfiguration& configuration) : output(configuration) {}

  std::shared_ptr<Connection> connection;
  Extensions extensions;
  xcb_window_t window = XCB_NONE;
  // The id under which the window's pixmap is named; the same id is named again after the old
  // pixmap is freed, so the grabber keeps reading the same drawable.
  xcb_pixmap_t pixmap = XCB_NONE;
  DamageWatch damage;
  bool drawsCursor = false;
  PictureOutput output;
  CursorTracker cursor;

  // The window's size (without its border) that the pictures are made for.
  std::int32_t width = 0;
  std::int32_t height = 0;
  std::int32_t border = 0;
  bool named = false;  // the pixmap id names the window's current pixmap
  // The window's ancestors below the root, innermost first, each watched for what makes the
  // window hidden and shown again (the server gives it a new pixmap each time).
  std::vector<xcb_window_t> ancestors;
  bool relinked = false;  // the window or an ancestor has another parent: walk the ancestors again
  bool wholePicture = true;        // the next picture is reported as all new
  std::vector<PixelRect> changed;  // changed areas since the last picture, window pixels
  bool destroyed = false;

  bool composite() const { return pixmap != XCB_NONE; }
  // Notes the events that have come: the window's destruction, the cursor's changes, and the
  // events after which the window has another pixmap than the one named.
  void noteEvents();
  void noteStructure(const xcb_generic_event_t& event);
  // Watches every ancestor of the window below the root; false when the window is gone.
  bool watchAncestors();
  Questions ask();
  // This tick's sample, from the answers to its questions.
  Outcome answer(const Questions& questions);
  // The window is out of sight: nothing to show until it is back, and then a whole picture.
  std::shared_ptr<SampleBuffer> hide();
  // Makes the grabber and pool again when the window's size changed; its pixels are read by
  // its own depth and visual, which may be other than the root's.
  std::optional<Error> followSize(const xcb_get_geometry_reply_t& geometry, xcb_visualid_t visual);
  // Names the window's current pixmap, if it is not named yet; false when the window is
  // unmapped again.
  bool namePixmap();
  void releasePixmap();
  // Where the cursor is in the window, when its hot spot is over it.
  std::optional<PixelRect> cursorIn(const xcb_query_pointer_reply_t* pointer) const;
  Outcome takePicture(const std::optional<PixelRect>& cursorAt);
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
  auto session = std::make_shared<Session>(configuration_);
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
  if (!readReply(c, xcb_get_window_attributes_reply, xcb_get_window_attributes(c, window)) ||
      !session->watchAncestors()) {
    return connection.broken() ? connection.lostError() : windowGoneError();
  }
  if (e.composite) {
    xcb_composite_redirect_window(c, window, XCB_COMPOSITE_REDIRECT_AUTOMATIC);
    session->pixmap = xcb_generate_id(c);
  }
  session->damage = DamageWatch(c, e, window);
  session->drawsCursor = configuration_.showsCursor && e.xfixes;
  if (session->drawsCursor) {
    xcb_xfixes_select_cursor_input(c, connection.root(),
                                   XCB_XFIXES_CURSOR_NOTIFY_MASK_DISPLAY_CURSOR);
  }
  xcb_flush(c);
  if (connection.broken()) return connection.lostError();
  return [this, session] { produce(session); };
}

void WindowStream::produce(const std::shared_ptr<Session>& session) {
  Session& s = *session;
  for (Pacer pacer(framePeriod(configuration_));; pacer.advance()) {
    if (!waitForTick(s, pacer)) return;
    pacer.arrived(Clock::now(), false);
    Outcome outcome = s.answer(s.ask());
    if (auto* error = std::get_if<Error>(&outcome)) {
      fail(*error);
      return;
    }
    if (auto* sample = std::get_if<std::shared_ptr<SampleBuffer>>(&outcome)) {
      deliver(std::move(*sample));
    }
  }
}

bool WindowStream::waitForTick(Session& s, const Pacer& pacer) {
  // Slept in slices, so that a destroyed window ends the stream promptly at any rate.
  for (;;) {
    const auto slice = std::min(pacer.deadline(), Clock::now() + kEventCheckInterval);
    if (!sleepUntil(slice)) return false;
    s.noteEvents();
    if (s.destroyed) {
      fail(windowGoneError());
      return false;
    }
    if (s.connection->broken()) {
      fail(s.connection->lostError());
      return false;
    }
    if (slice >= pacer.deadline()) return true;
  }
}

void WindowStream::Session::noteEvents() {
  while (xcb_generic_event_t* event = xcb_poll_for_event(connection->get())) {
    const std::uint8_t type = event->response_type & 0x7F;
    if (type == XCB_DESTROY_NOTIFY &&
        reinterpret_cast<xcb_destroy_notify_event_t*>(event)->window == window) {
      destroyed = true;
    }
    if (extensions.xfixes && type == extensions.xfixesEventBase + XCB_XFIXES_CURSOR_NOTIFY) {
      cursor.markStale();
    }
    noteStructure(*event);
    std::free(event);
  }
  if (relinked && !destroyed) {
    relinked = false;
    if (!watchAncestors()) destroyed = !connection->broken();
  }
}

void WindowStream::Session::noteStructure(const xcb_generic_event_t& event) {
  // Composite gives the window a new pixmap whenever it becomes viewable again (its own map, or
  // an ancestor's) and when it is resized; the named one keeps the old contents. A reparent
  // (a window manager taking the window into its frame, or letting it go when it ends) unmaps
  // and maps it inside one request, so no tick sees it hidden: the events tell instead.
  const std::uint8_t type = event.response_type & 0x7F;
  const bool synthetic = (event.response_type & 0x80) != 0;
  xcb_window_t about = XCB_NONE;
  bool relinks = false;
  switch (type) {
    case XCB_MAP_NOTIFY:
      about = reinterpret_cast<const xcb_map_notify_event_t&>(event).window;
      break;
    case XCB_UNMAP_NOTIFY:
      about = reinterpret_cast<const xcb_unmap_notify_event_t&>(event).window;
      break;
    case XCB_REPARENT_NOTIFY:
      about = reinterpret_cast<const xcb_reparent_notify_event_t&>(event).window;
      relinks = true;
      break;
    case XCB_CONFIGURE_NOTIFY:
      // Only the window's own size gives it a new pixmap; window managers send synthetic ones.
      about = synthetic ? XCB_NONE
                        : reinterpret_cast<const xcb_configure_notify_event_t&>(event).window;
      if (about != window) about = XCB_NONE;
      break;
    default:
      return;
  }
  if (about == XCB_NONE || synthetic) return;
  if (about != window && std::find(ancestors.begin(), ancestors.end(), about) == ancestors.end()) {
    return;
  }
  releasePixmap();
  relinked = relinked || relinks;
}

bool WindowStream::Session::watchAncestors() {
  // One round trip a level; only at the start and after a reparent.
  xcb_connection_t* c = connection->get();
  const std::uint32_t events = XCB_EVENT_MASK_STRUCTURE_NOTIFY;
  std::vector<xcb_window_t> chain;
  for (xcb_window_t at = window;;) {
    auto tree = readReply(c, xcb_query_tree_reply, xcb_query_tree(c, at));
    if (!tree && at == window) return false;
    if (!tree) {
      relinked = true;  // an ancestor went away under the walk: its child's reparent follows
      break;
    }
    if (tree->parent == XCB_NONE || tree->parent == tree->root) break;
    at = tree->parent;
    // Watched before it is looked at again, so that no change between the two goes unseen.
    if (std::find(ancestors.begin(), ancestors.end(), at) == ancestors.end()) {
      xcb_change_window_attributes(c, at, XCB_CW_EVENT_MASK, &events);
    }
    chain.push_back(at);
  }
  // Whatever happened while the chain was being walked: the pixmap is named again.
  if (chain != ancestors) releasePixmap();
  ancestors = std::move(chain);
  return true;
}

Questions WindowStream::Session::ask() {
  // This tick's questions go out together and cost one round trip.
  xcb_connection_t* c = connection->get();
  Questions questions;
  questions.attributes = xcb_get_window_attributes(c, window);
  questions.geometry = xcb_get_geometry(c, window);
  if (damage.active()) questions.damage = damage.fetch(c);
  if (drawsCursor) questions.pointer = xcb_query_pointer(c, window);
  if (drawsCursor && cursor.imageStale()) questions.cursorImage = xcb_xfixes_get_cursor_image(c);
  return questions;
}

Outcome WindowStream::Session::answer(const Questions& questions) {
  xcb_connection_t* c = connection->get();
  auto attributes = readReply(c, xcb_get_window_attributes_reply, questions.attributes);
  auto geometry = readReply(c, xcb_get_geometry_reply, questions.geometry);
  Reply<xcb_xfixes_fetch_region_reply_t> region;
  if (questions.damage) region = DamageWatch::read(c, *questions.damage);
  Reply<xcb_query_pointer_reply_t> pointer;
  if (questions.pointer) pointer = readReply(c, xcb_query_pointer_reply, *questions.pointer);
  if (questions.cursorImage) cursor.readImage(c, *questions.cursorImage);
  if (connection->broken()) return connection->lostError();
  if (!attributes || !geometry) return windowGoneError();

  if (attributes->map_state != XCB_MAP_STATE_VIEWABLE) return hide();
  if (auto error = followSize(*geometry, attributes->visual)) return *error;
  if (!namePixmap()) return idleSample();  // unmapped between the question and the naming

  if (region) {
    DamageWatch::addAreas(*region, 0, 0, width, height, changed);
  } else {
    wholePicture = true;  // without Damage every tick is a new picture
  }
  const std::optional<PixelRect> cursorAt = cursorIn(pointer.get());
  if (!wholePicture && changed.empty() && !cursor.moved(cursorAt)) return idleSample();
  return takePicture(cursorAt);
}

std::shared_ptr<SampleBuffer> WindowStream::Session::hide() {
  releasePixmap();
  changed.clear();
  wholePicture = true;
  cursor.forget();
  return idleSample();
}

std::optional<Error> WindowStream::Session::followSize(const xcb_get_geometry_reply_t& geometry,
                                                       xcb_visualid_t visual) {
  if (output.ready() && geometry.width == width && geometry.height == height &&
      geometry.border_width == border) {
    return std::nullopt;
  }
  releasePixmap();
  width = geometry.width;
  height = geometry.height;
  border = geometry.border_width;
  wholePicture = true;
  auto format = PixelFormat::of(connection->get(), *connection->screen(), visual, geometry.depth);
  if (!format) {
    return makeError(ErrorCode::grabFailed,
                     "The window's pixels are of a kind this program cannot read");
  }
  return output.resize(connection, extensions.shm, composite() ? pixmap : window, width, height,
                       std::move(format));
}

bool WindowStream::Session::namePixmap() {
  if (!composite() || named) return true;
  xcb_connection_t* c = connection->get();
  xcb_generic_error_t* error =
      xcb_request_check(c, xcb_composite_name_window_pixmap_checked(c, window, pixmap));
  if (error != nullptr) {
    std::free(error);
    return false;
  }
  named = true;
  wholePicture = true;
  return true;
}

void WindowStream::Session::releasePixmap() {
  if (named) xcb_free_pixmap(connection->get(), pixmap);
  named = false;
  wholePicture = true;
}

std::optional<PixelRect> WindowStream::Session::cursorIn(
    const xcb_query_pointer_reply_t* pointer) const {
  if (pointer == nullptr || pointer->same_screen == 0 || pointer->win_x < 0 || pointer->win_y < 0 ||
      pointer->win_x >= width || pointer->win_y >= height) {
    return std::nullopt;
  }
  return cursor.footprint(pointer->win_x, pointer->win_y);
}

Outcome WindowStream::Session::takePicture(const std::optional<PixelRect>& cursorAt) {
  if (cursor.moved(cursorAt)) cursor.addMove(cursorAt, width, height, changed);
  if (!output.reserve()) return std::monostate{};
  // The pixmap holds the border too; the window's own pixels start inside it. Only the rows that
  // Damage reported since a buffer was grabbed come from the server again, unless anything may
  // have changed (a new pixmap, a resize, the window shown again).
  const std::int32_t inset = composite() ? border : 0;
  ScreenGrabber& grabber = output.grabber();
  auto grabbed = wholePicture ? grabber.grab(inset, inset)
                              : grabber.grabChanged(inset, inset, changed, cursorAt);
  if (auto* error = std::get_if<Error>(&grabbed)) {
    if (connection->broken()) return *error;
    // The window went away or was unmapped since this tick's questions; the next tick tells.
    releasePixmap();
    return std::monostate{};
  }
  if (std::holds_alternative<ScreenGrabber::Busy>(grabbed)) return std::monostate{};
  GrabbedImage& image = std::get<GrabbedImage>(grabbed);
  cursor.drawInto(image, cursorAt);
  auto sample = output.handOver(image, changed, wholePicture);
  changed.clear();
  wholePicture = false;
  return sample;
}

}  // namespace sharecap::platform::x11
