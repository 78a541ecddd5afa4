#include "platform/x11/display_stream.h"

#include <xcb/damage.h>
#include <xcb/randr.h>
#include <xcb/xfixes.h>
#include <xcb/xinput.h>

#include <algorithm>
#include <chrono>
#include <optional>
#include <vector>

#include "platform/x11/connection.h"
#include "platform/x11/content_query.h"
#include "platform/x11/cursor_tracker.h"
#include "platform/x11/exclusion_compositor.h"
#include "platform/x11/extensions.h"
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
// How long the server may refuse the monitor's pictures before the capture ends. A mode change
// can shrink the screen between the monitor's check and the grab, and the server then refuses a
// rectangle that reaches beyond the new edge until the monitor has been looked at again.
constexpr auto kRefusalGrace = std::chrono::seconds(2);

std::string displayText(std::uint32_t id, const Connection& connection) {
  return "Display " + std::to_string(id) + " of X display \"" + connection.displayName() + "\"";
}

// One tick's questions to the server; absent ones were not asked.
struct Questions {
  std::optional<xcb_xfixes_fetch_region_cookie_t> damage;
  std::optional<xcb_query_pointer_cookie_t> pointer;
  std::optional<xcb_xfixes_get_cursor_image_cookie_t> cursorImage;
};

// What a tick that takes a picture ends with: the sample, nothing (the program holds every
// picture, so the changes wait for the next one), or the error that ends the stream.
using Picture = std::variant<std::shared_ptr<SampleBuffer>, std::monostate, Error>;

}  // namespace

// What a running capture works with (its own connection, what the server offers, the monitor),
// and what it knows between two ticks. Used on the producer thread only, once prepared.
struct DisplayStream::Session {
  explicit Session(const StreamConfiguration& configuration) : output(configuration) {}

  std::shared_ptr<Connection> connection;
  Extensions extensions;
  Monitor monitor;
  DamageWatch damage;
  // Present when the filter leaves windows out.
  std::unique_ptr<ExclusionCompositor> compositor;
  bool drawsCursor = false;
  PictureOutput output;
  CursorTracker cursor;

  bool wholePicture = true;        // the next picture is reported as all new
  std::vector<PixelRect> changed;  // changed areas since the last picture, monitor pixels
  bool idleSent = false;           // since the last picture
  bool mayWakeEarly = false;       // no early tick since the last regular one
  // The screen's damage is reported once each time it stops being empty, so a tick after which
  // no report came has nothing to fetch: a still screen costs no request for it.
  bool screenDamaged = true;
  bool monitorsChanged = false;
  Clock::time_point nextMonitorCheck = Clock::now() + kMonitorCheckInterval;
  // Where the pointer was last seen, in root coordinates; absent while it is on another screen.
  std::optional<std::pair<std::int32_t, std::int32_t>> pointerAt;
  bool pointerMoved = true;  // raw motion reported since the pointer was last asked for
  Clock::time_point nextPointerCheck = Clock::now();
  // Since when the server has refused every grab; absent after a picture.
  std::optional<Clock::time_point> refusedSince;

  void selectEvents(bool showsCursor);
  // Notes what an event of the connection says; the event stays the caller's.
  void noteEvent(const xcb_generic_event_t& event);
  // Notes the events that an earlier reply brought along, which wait in XCB's queue.
  void noteQueuedEvents();
  // Reads the socket's events and notes them.
  void noteEvents();
  // True when a noted event may change the next picture.
  bool hasNews() const {
    return screenDamaged || pointerMoved || cursor.imageStale() || monitorsChanged;
  }
  // Makes the grabber and the pool for the monitor's size.
  std::optional<Error> fitMonitor() {
    return output.resize(connection, extensions.shm, monitor.root, monitor.width, monitor.height);
  }
  // Looks at the monitor again when RandR said that it may have changed, or after a while; an
  // error when it is gone.
  std::optional<Error> followMonitor(Clock::time_point now);
  Questions ask(Clock::time_point now);
  // Notes this tick's answers; returns where the cursor is in the monitor, if it is.
  std::optional<PixelRect> readAnswers(const Questions& questions);
  // One idle sample says that the screen has come to rest; the ticks after it deliver nothing,
  // so a still screen costs no wake-up of the program.
  std::shared_ptr<SampleBuffer> idleOnce();
  Picture takePicture(const std::optional<PixelRect>& cursorAt);
  // What a refused grab means: the error once the refusals have lasted, else a skipped tick
  // after which the monitor is looked at again.
  Picture refused(const Error& error);
  // The monitor without the windows the filter leaves out, in the grabber's buffers.
  // `cursorAt` is where the cursor will be drawn into it.
  ScreenGrabber::Result grab(const std::optional<PixelRect>& cursorAt);
};

DisplayStream::DisplayStream(DisplayFilter filter, StreamConfiguration configuration,
                             StreamDelegate& delegate)
    : ProducerStream(delegate), filter_(std::move(filter)), configuration_(configuration) {}

DisplayStream::~DisplayStream() { endProducer(); }

std::variant<Error, DisplayStream::Producer> DisplayStream::prepare() {
  auto opened = Connection::open();
  if (auto* error = std::get_if<Error>(&opened)) return *error;
  auto session = std::make_shared<Session>(configuration_);
  session->connection = std::make_shared<Connection>(std::move(std::get<Connection>(opened)));
  const Connection& connection = *session->connection;
  session->extensions = probeExtensions(connection.get());
  const std::uint32_t id = filter_.display.displayID;
  const auto monitors = queryMonitors(connection, session->extensions);
  const auto found =
      std::find_if(monitors.begin(), monitors.end(), [id](const Monitor& m) { return m.id == id; });
  if (found == monitors.end())
    return makeError(ErrorCode::displayGone, displayText(id, connection) + " is not there");
  session->monitor = *found;
  if (WindowRule rule = WindowRule::of(filter_); !rule.showsEverything()) {
    session->compositor = std::make_unique<ExclusionCompositor>(
        session->connection, session->extensions, std::move(rule));
  }
  session->drawsCursor = configuration_.showsCursor && session->extensions.xfixes;
  session->selectEvents(configuration_.showsCursor);
  xcb_flush(connection.get());
  if (connection.broken()) return connection.lostError();
  return [this, session] { produce(session); };
}

void DisplayStream::Session::selectEvents(bool showsCursor) {
  xcb_connection_t* c = connection->get();
  const Extensions& e = extensions;
  const xcb_window_t root = monitor.root;
  damage = DamageWatch(c, e, root);
  if (e.xfixes && showsCursor) {
    xcb_xfixes_select_cursor_input(c, root, XCB_XFIXES_CURSOR_NOTIFY_MASK_DISPLAY_CURSOR);
  }
  if (e.xinput2 && showsCursor) {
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
}

void DisplayStream::produce(const std::shared_ptr<Session>& session) {
  Session& s = *session;
  const Connection& connection = *s.connection;
  if (auto error = s.fitMonitor()) {
    fail(*error);
    return;
  }
  for (Pacer pacer(framePeriod(configuration_));; pacer.advance()) {
    if (!waitForChange(s, pacer)) return;
    const auto now = Clock::now();
    s.noteEvents();
    if (connection.broken()) {
      fail(connection.lostError());
      return;
    }
    if (auto error = s.followMonitor(now)) {
      fail(*error);
      return;
    }
    const std::optional<PixelRect> cursorAt = s.readAnswers(s.ask(now));
    if (!s.wholePicture && s.changed.empty() && !s.cursor.moved(cursorAt)) {
      if (auto idle = s.idleOnce()) deliver(std::move(idle));
      continue;
    }
    Picture picture = s.takePicture(cursorAt);
    if (auto* error = std::get_if<Error>(&picture)) {
      fail(*error);
      return;
    }
    if (auto* sample = std::get_if<std::shared_ptr<SampleBuffer>>(&picture)) {
      deliver(std::move(*sample));
    }
  }
}

bool DisplayStream::waitForChange(Session& s, Pacer& pacer) {
  // At rest (a tick has passed since the last picture, so the minimum interval is kept), a
  // change is served as soon as the server reports it instead of at the next tick. At most one
  // such early tick comes between two regular ones, so events that change nothing on this
  // monitor (the pointer moving on another) cannot make the ticks run faster than twice the
  // frame rate.
  const bool waitForServer = s.idleSent && s.mayWakeEarly;
  bool early = false;
  if (waitForServer) {
    s.noteQueuedEvents();
    early = s.hasNews();
  }
  const int connectionFd = xcb_get_file_descriptor(s.connection->get());
  const bool going = early ? sleepUntil(Clock::now())
                           : (waitForServer ? sleepUntilReadable(pacer.deadline(), connectionFd)
                                            : sleepUntil(pacer.deadline()));
  if (!going) return false;
  const auto now = Clock::now();
  early = early || now < pacer.deadline();
  s.mayWakeEarly = !early;
  pacer.arrived(now, early);
  return true;
}

void DisplayStream::Session::noteEvent(const xcb_generic_event_t& event) {
  if (compositor) compositor->handleEvent(event);
  const Extensions& e = extensions;
  const std::uint8_t type = event.response_type & 0x7F;
  if (e.xfixes && type == e.xfixesEventBase + XCB_XFIXES_CURSOR_NOTIFY) cursor.markStale();
  if (e.xinput2 && type == XCB_GE_GENERIC) {
    const auto* generic = reinterpret_cast<const xcb_ge_generic_event_t*>(&event);
    if (generic->extension == e.xinputOpcode && generic->event_type == XCB_INPUT_RAW_MOTION) {
      pointerMoved = true;
    }
  }
  if (damage.isNotify(e, event)) screenDamaged = true;
  if (e.randr && (type == e.randrEventBase + XCB_RANDR_SCREEN_CHANGE_NOTIFY ||
                  type == e.randrEventBase + XCB_RANDR_NOTIFY)) {
    monitorsChanged = true;
  }
}

void DisplayStream::Session::noteQueuedEvents() {
  while (xcb_generic_event_t* event = xcb_poll_for_queued_event(connection->get())) {
    noteEvent(*event);
    std::free(event);
  }
}

void DisplayStream::Session::noteEvents() {
  while (xcb_generic_event_t* event = xcb_poll_for_event(connection->get())) {
    noteEvent(*event);
    std::free(event);
  }
}

std::optional<Error> DisplayStream::Session::followMonitor(Clock::time_point now) {
  if (!monitorsChanged && now < nextMonitorCheck) return std::nullopt;
  monitorsChanged = false;
  nextMonitorCheck = now + kMonitorCheckInterval;
  std::optional<Monitor> current;
  for (const Monitor& m : queryMonitors(*connection, extensions)) {
    if (m.id == monitor.id) current = m;
  }
  if (connection->broken()) return connection->lostError();
  if (!current) {
    return makeError(ErrorCode::displayGone,
                     displayText(monitor.id, *connection) + " is no longer available");
  }
  if (current->x == monitor.x && current->y == monitor.y && current->width == monitor.width &&
      current->height == monitor.height) {
    return std::nullopt;
  }
  monitor = *current;
  wholePicture = true;
  return fitMonitor();
}

Questions DisplayStream::Session::ask(Clock::time_point now) {
  // This tick's questions go out together and cost one round trip.
  xcb_connection_t* c = connection->get();
  Questions questions;
  if (damage.active() && screenDamaged) {
    screenDamaged = false;
    questions.damage = damage.fetch(c);
  }
  const bool fetchImage = drawsCursor && cursor.imageStale();
  if (drawsCursor &&
      (!extensions.xinput2 || pointerMoved || fetchImage || now >= nextPointerCheck)) {
    pointerMoved = false;
    nextPointerCheck = now + kPointerCheckInterval;
    questions.pointer = xcb_query_pointer(c, monitor.root);
  }
  if (fetchImage) questions.cursorImage = xcb_xfixes_get_cursor_image(c);
  return questions;
}

std::optional<PixelRect> DisplayStream::Session::readAnswers(const Questions& questions) {
  xcb_connection_t* c = connection->get();
  if (questions.damage) {
    if (auto region = DamageWatch::read(c, *questions.damage)) {
      DamageWatch::addAreas(*region, monitor.x, monitor.y, monitor.width, monitor.height, changed);
    }
  } else if (!damage.active()) {
    wholePicture = true;  // without Damage every tick is a new picture
  }
  if (compositor) compositor->collectChanges(monitor, changed);
  if (!drawsCursor) return std::nullopt;
  if (questions.pointer) {
    auto pointer = readReply(c, xcb_query_pointer_reply, *questions.pointer);
    pointerAt.reset();
    if (pointer && pointer->same_screen != 0) pointerAt.emplace(pointer->root_x, pointer->root_y);
  }
  if (questions.cursorImage) cursor.readImage(c, *questions.cursorImage);
  if (!pointerAt) return std::nullopt;
  const PixelRect at =
      cursor.footprint(pointerAt->first - monitor.x, pointerAt->second - monitor.y);
  if (!base::clipTo(at, monitor.width, monitor.height)) return std::nullopt;
  return at;
}

std::shared_ptr<SampleBuffer> DisplayStream::Session::idleOnce() {
  if (idleSent) return nullptr;
  idleSent = true;
  return idleSample();
}

Picture DisplayStream::Session::takePicture(const std::optional<PixelRect>& cursorAt) {
  if (cursor.moved(cursorAt)) cursor.addMove(cursorAt, monitor.width, monitor.height, changed);
  if (!output.reserve()) return std::monostate{};
  auto grabbed = grab(cursorAt);
  if (auto* error = std::get_if<Error>(&grabbed)) return refused(*error);
  if (std::holds_alternative<ScreenGrabber::Busy>(grabbed)) return std::monostate{};
  GrabbedImage& image = std::get<GrabbedImage>(grabbed);
  cursor.drawInto(image, cursorAt);
  auto sample = output.handOver(image, changed, wholePicture);
  changed.clear();
  wholePicture = false;
  idleSent = false;
  refusedSince.reset();
  return sample;
}

Picture DisplayStream::Session::refused(const Error& error) {
  if (connection->broken()) return error;
  const auto now = Clock::now();
  if (!refusedSince) refusedSince = now;
  if (now - *refusedSince > kRefusalGrace) return error;
  monitorsChanged = true;
  wholePicture = true;
  return std::monostate{};
}

ScreenGrabber::Result DisplayStream::Session::grab(const std::optional<PixelRect>& cursorAt) {
  if (compositor) {
    auto grabbed = compositor->grab(output.grabber(), monitor, changed, wholePicture, cursorAt);
    // The events that came before the picture's reply wait in XCB's queue: where the left-out
    // windows went while it was taken.
    noteQueuedEvents();
    return compositor->coverMoves(std::move(grabbed), monitor);
  }
  // Only the rows that changed come from the server again, unless anything may have.
  if (wholePicture) return output.grabber().grab(monitor.x, monitor.y);
  return output.grabber().grabChanged(monitor.x, monitor.y, changed, cursorAt);
}

}  // namespace sharecap::platform::x11
