#include "platform/x11/exclusion_compositor.h"

#include <xcb/composite.h>
#include <xcb/damage.h>
#include <xcb/render.h>
#include <xcb/res.h>

#include <algorithm>
#include <cstring>
#include <string>

#include "base/process_tree.h"
#include "platform/x11/window_owner.h"

namespace sharecap::platform::x11 {

using Clock = std::chrono::steady_clock;

namespace {

// How long after a window first shows its owner is looked for again when it has no WM_STATE,
// neither on itself nor on a child: a window manager may still be taking it over. Without a
// window manager no window ever gets WM_STATE, and the window is then its own client.
constexpr auto kSettleTime = std::chrono::seconds(2);
// How long applications are given to repaint what the redirection exposed of their windows.
constexpr auto kRepaintTime = std::chrono::milliseconds(250);
// How long after the last left-out window left the monitor the redirection is undone.
constexpr auto kUnredirectAfter = std::chrono::seconds(5);

xcb_atom_t internAtom(xcb_connection_t* c, xcb_intern_atom_cookie_t cookie) {
  auto reply = readReply(c, xcb_intern_atom_reply, cookie);
  return reply ? reply->atom : static_cast<xcb_atom_t>(XCB_ATOM_NONE);
}

xcb_intern_atom_cookie_t askAtom(xcb_connection_t* c, const char* name) {
  return xcb_intern_atom(c, 0, static_cast<std::uint16_t>(std::strlen(name)), name);
}

// The questions that tell who owns one window, all in flight together.
struct OwnerCookies {
  xcb_get_property_cookie_t wmState{};
  OwnerQuestions owner;
  bool asked = false;
};

OwnerCookies askOwnership(xcb_connection_t* c, xcb_window_t window, xcb_atom_t wmState,
                          xcb_atom_t netWmPid, bool res) {
  OwnerCookies k;
  k.asked = true;
  k.wmState = xcb_get_property(c, 0, window, wmState, wmState, 0, 2);
  k.owner = askOwner(c, window, netWmPid, res);
  return k;
}

struct OwnerAnswer {
  bool hasWmState = false;
  std::optional<pid_t> pid;
};

// Reads every reply of `k`, so that none stays queued.
OwnerAnswer readOwnership(xcb_connection_t* c, const OwnerCookies& k, xcb_atom_t wmState) {
  OwnerAnswer answer;
  if (!k.asked) return answer;
  auto state = readReply(c, xcb_get_property_reply, k.wmState);
  answer.hasWmState = state && state->type == wmState && wmState != XCB_ATOM_NONE;
  answer.pid = readOwner(c, k.owner);
  return answer;
}

// The number of the connection's screen, as in the names of the screen's selections.
int screenNumber(const Connection& connection) {
  int number = 0;
  for (auto it = xcb_setup_roots_iterator(xcb_get_setup(connection.get()));
       it.rem > 0 && it.data->root != connection.root(); xcb_screen_next(&it)) {
    ++number;
  }
  return number;
}

// An event of the connection as what its type says it is.
template <typename Event>
const Event& eventAs(const xcb_generic_event_t& event) {
  return reinterpret_cast<const Event&>(event);
}

struct Box {
  std::int64_t x0, y0, x1, y1;
  bool empty() const { return x1 <= x0 || y1 <= y0; }
};

Box intersect(const Box& a, const Box& b) {
  return {std::max(a.x0, b.x0), std::max(a.y0, b.y0), std::min(a.x1, b.x1), std::min(a.y1, b.y1)};
}

// `from` less `cut`: at most four boxes.
void subtract(const Box& from, const Box& cut, std::vector<Box>& out) {
  const Box overlap = intersect(from, cut);
  if (overlap.empty()) {
    out.push_back(from);
    return;
  }
  if (from.y0 < overlap.y0) out.push_back({from.x0, from.y0, from.x1, overlap.y0});
  if (overlap.y1 < from.y1) out.push_back({from.x0, overlap.y1, from.x1, from.y1});
  if (from.x0 < overlap.x0) out.push_back({from.x0, overlap.y0, overlap.x0, overlap.y1});
  if (overlap.x1 < from.x1) out.push_back({overlap.x1, overlap.y0, from.x1, overlap.y1});
}

std::int16_t clamp16(std::int64_t v) {
  return static_cast<std::int16_t>(std::clamp<std::int64_t>(v, -32768, 32767));
}
std::uint16_t clampU16(std::int64_t v) {
  return static_cast<std::uint16_t>(std::clamp<std::int64_t>(v, 0, 65535));
}

}  // namespace

WindowRule WindowRule::of(const DisplayFilter& filter) {
  WindowRule rule;
  rule.rule = filter.rule;
  // Every process descends from init: excluding it (the parent of a sharecap whose own parent
  // ended before it started) would leave out every window, so it is not excluded.
  const pid_t lowest = filter.rule == ApplicationRule::excluding ? 2 : 1;
  for (const RunningApplication& application : filter.applications) {
    if (application.processID >= lowest) rule.processes.push_back(application.processID);
  }
  for (const Window& window : filter.exceptingWindows) {
    rule.exceptingWindows.push_back(window.windowID);
  }
  return rule;
}

bool WindowRule::showsEverything() const {
  return rule == ApplicationRule::excluding && processes.empty() && exceptingWindows.empty();
}

bool WindowRule::hides(std::optional<pid_t> owner) const {
  if (rule == ApplicationRule::including) {
    return !owner || std::find(processes.begin(), processes.end(), *owner) == processes.end();
  }
  return owner && base::isSameOrDescendant(*owner, processes);
}

// What the compositor keeps of one of the root's children while it exists.
struct ExclusionCompositor::Known {
  // As the root's SubstructureNotify events, or the questions about a new window, tell.
  std::int32_t x = 0;
  std::int32_t y = 0;
  std::int32_t width = 0;
  std::int32_t height = 0;
  std::int32_t border = 0;
  bool mapped = false;
  bool overrideRedirect = false;
  bool inputOnly = false;
  std::uint32_t visual = 0;
  bool needsAttributes = true;  // class, visual and map state are not known yet
  bool needsGeometry = true;
  // Who owns it.
  std::optional<Clock::time_point> firstSeen;  // when it was first asked about while mapped
  bool settled = false;                        // the owner is known for good
  bool evaluated = false;                      // `hidden` holds for `owner`
  std::optional<pid_t> owner;
  xcb_window_t client = XCB_NONE;
  bool hidden = false;
  // The window's Composite pixmap, named while the window is viewable, with its size then.
  xcb_pixmap_t pixmap = XCB_NONE;
  std::uint32_t picture = XCB_NONE;
  std::int32_t pixmapWidth = 0;
  std::int32_t pixmapHeight = 0;
  std::int32_t pixmapBorder = 0;
  bool alpha = false;
  // Damage on the window while pictures are composed: its changes also where it is covered, in
  // the window's own pixels, as the events reported them since the last tick.
  xcb_damage_damage_t damage = XCB_NONE;
  std::vector<xcb_rectangle_t> damaged;
};

// One viewable top-level window of this picture, in root coordinates; the outer rectangle includes
// the border.
struct ExclusionCompositor::Top {
  xcb_window_t window = XCB_NONE;
  Known* known = nullptr;
  std::int32_t x = 0;
  std::int32_t y = 0;
  std::int32_t width = 0;
  std::int32_t height = 0;
  std::int32_t border = 0;
  std::uint32_t visual = 0;
  bool hidden = false;
  bool intersects = false;  // with the monitor
  Box outer() const {
    return {x, y, static_cast<std::int64_t>(x) + width + 2 * border,
            static_cast<std::int64_t>(y) + height + 2 * border};
  }
};

void ExclusionCompositor::readFormats(const xcb_render_query_pict_formats_reply_t& formats) {
  std::unordered_map<std::uint32_t, bool> alphaOf;
  for (auto it = xcb_render_query_pict_formats_formats_iterator(&formats); it.rem > 0;
       xcb_render_pictforminfo_next(&it)) {
    alphaOf[it.data->id] = it.data->direct.alpha_mask != 0;
  }
  for (auto s = xcb_render_query_pict_formats_screens_iterator(&formats); s.rem > 0;
       xcb_render_pictscreen_next(&s)) {
    for (auto d = xcb_render_pictscreen_depths_iterator(s.data); d.rem > 0;
         xcb_render_pictdepth_next(&d)) {
      for (auto v = xcb_render_pictdepth_visuals_iterator(d.data); v.rem > 0;
           xcb_render_pictvisual_next(&v)) {
        formats_[v.data->visual] = {v.data->format, alphaOf[v.data->format]};
      }
    }
  }
}

ExclusionCompositor::ExclusionCompositor(std::shared_ptr<Connection> connection,
                                         const Extensions& extensions, WindowRule rule)
    : connection_(std::move(connection)), extensions_(extensions), rule_(std::move(rule)) {
  xcb_connection_t* c = connection_->get();
  const auto wmStateCookie = askAtom(c, "WM_STATE");
  const auto netWmPidCookie = askAtom(c, "_NET_WM_PID");
  const auto rootPixmapCookie = askAtom(c, "_XROOTPMAP_ID");
  const std::string manager = "_NET_WM_CM_S" + std::to_string(screenNumber(*connection_));
  const auto managerCookie = askAtom(c, manager.c_str());
  const xcb_query_extension_reply_t* renderData = xcb_get_extension_data(c, &xcb_render_id);
  const bool renderPresent = renderData != nullptr && renderData->present != 0;
  xcb_render_query_version_cookie_t versionCookie{};
  xcb_render_query_pict_formats_cookie_t formatsCookie{};
  if (renderPresent) {
    versionCookie = xcb_render_query_version(c, 0, 11);
    formatsCookie = xcb_render_query_pict_formats(c);
  }
  wmState_ = internAtom(c, wmStateCookie);
  netWmPid_ = internAtom(c, netWmPidCookie);
  rootPixmap_ = internAtom(c, rootPixmapCookie);
  compositingManager_ = internAtom(c, managerCookie);
  if (renderPresent) {
    auto version = readReply(c, xcb_render_query_version_reply, versionCookie);
    auto formats = readReply(c, xcb_render_query_pict_formats_reply, formatsCookie);
    if (version && formats) readFormats(*formats);
  }
  render_ = extensions_.composite && extensions_.xfixes && !formats_.empty() &&
            formats_.count(connection_->screen()->root_visual) != 0;
  if (render_) {
    repaintRegion_ = xcb_generate_id(c);
    xcb_xfixes_create_region(c, repaintRegion_, 0, nullptr);
    windowRegion_ = xcb_generate_id(c);
    xcb_xfixes_create_region(c, windowRegion_, 0, nullptr);
    coveredRegion_ = xcb_generate_id(c);
    xcb_xfixes_create_region(c, coveredRegion_, 0, nullptr);
  }
  // The list of top-level windows: watched first, then read, so that no change falls between.
  // The events come through handleEvent; the stream's connection selects nothing else on the root
  // with the core event mask.
  const std::uint32_t events = XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY;
  xcb_change_window_attributes(c, connection_->root(), XCB_CW_EVENT_MASK, &events);
  if (auto tree = readReply(c, xcb_query_tree_reply, xcb_query_tree(c, connection_->root()))) {
    const xcb_window_t* children = xcb_query_tree_children(tree.get());
    const int count = xcb_query_tree_children_length(tree.get());
    for (int i = 0; i < count; ++i) add(children[i], true);
  }
  xcb_flush(c);
}

ExclusionCompositor::~ExclusionCompositor() {
  if (connection_->broken()) return;
  xcb_connection_t* c = connection_->get();
  for (auto& [window, known] : known_) {
    releasePixmap(*known);
    releaseDamage(*known);
  }
  dropOffscreen();
  if (render_) {
    xcb_xfixes_destroy_region(c, repaintRegion_);
    xcb_xfixes_destroy_region(c, windowRegion_);
    xcb_xfixes_destroy_region(c, coveredRegion_);
  }
  if (redirected_) {
    xcb_composite_unredirect_subwindows(c, connection_->root(), XCB_COMPOSITE_REDIRECT_AUTOMATIC);
  }
  xcb_flush(c);
}

std::optional<ExclusionCompositor::Format> ExclusionCompositor::formatOf(
    std::uint32_t visual) const {
  const auto it = formats_.find(visual);
  if (it == formats_.end()) return std::nullopt;
  return it->second;
}

void ExclusionCompositor::releasePixmap(Known& known) {
  xcb_connection_t* c = connection_->get();
  if (known.picture != XCB_NONE) xcb_render_free_picture(c, known.picture);
  if (known.pixmap != XCB_NONE) xcb_free_pixmap(c, known.pixmap);
  known.picture = XCB_NONE;
  known.pixmap = XCB_NONE;
}

void ExclusionCompositor::releaseDamage(Known& known) {
  if (known.damage != XCB_NONE) xcb_damage_destroy(connection_->get(), known.damage);
  known.damage = XCB_NONE;
  known.damaged.clear();
}

bool ExclusionCompositor::namePixmap(xcb_window_t window, Known& known, std::uint32_t visual) {
  const auto format = formatOf(visual);
  if (!format) return false;
  xcb_connection_t* c = connection_->get();
  known.pixmap = xcb_generate_id(c);
  xcb_composite_name_window_pixmap(c, window, known.pixmap);
  known.picture = xcb_generate_id(c);
  xcb_render_create_picture(c, known.picture, known.pixmap, format->id, 0, nullptr);
  known.alpha = format->alpha;
  return true;
}

ExclusionCompositor::Known& ExclusionCompositor::add(xcb_window_t window, bool onTop) {
  auto& slot = known_[window];
  if (!slot) {
    slot = std::make_unique<Known>();
    stack_.insert(onTop ? stack_.end() : stack_.begin(), window);
  }
  return *slot;
}

void ExclusionCompositor::forget(xcb_window_t window) {
  const auto it = known_.find(window);
  if (it == known_.end()) return;
  releasePixmap(*it->second);
  releaseDamage(*it->second);
  known_.erase(it);
  stack_.erase(std::remove(stack_.begin(), stack_.end(), window), stack_.end());
}

void ExclusionCompositor::restack(xcb_window_t window, xcb_window_t below) {
  const auto it = std::find(stack_.begin(), stack_.end(), window);
  if (it == stack_.end()) return;
  stack_.erase(it);
  const auto under = std::find(stack_.begin(), stack_.end(), below);
  stack_.insert(below == XCB_NONE || under == stack_.end() ? stack_.begin() : under + 1, window);
}

ExclusionCompositor::Known* ExclusionCompositor::find(xcb_window_t window) {
  const auto it = known_.find(window);
  return it == known_.end() ? nullptr : it->second.get();
}

ExclusionCompositor::Known* ExclusionCompositor::rootChild(xcb_window_t event,
                                                           xcb_window_t window) {
  // Only the root's own SubstructureNotify events speak of its children.
  return event == connection_->root() ? find(window) : nullptr;
}

void ExclusionCompositor::handleEvent(const xcb_generic_event_t& event) {
  const std::uint8_t type = event.response_type & 0x7F;
  switch (type) {
    case XCB_CREATE_NOTIFY:
      return onCreate(eventAs<xcb_create_notify_event_t>(event));
    case XCB_DESTROY_NOTIFY:
      return onDestroy(eventAs<xcb_destroy_notify_event_t>(event));
    case XCB_MAP_NOTIFY:
      if (const auto& e = eventAs<xcb_map_notify_event_t>(event);
          Known* known = rootChild(e.event, e.window)) {
        known->mapped = true;
        known->overrideRedirect = e.override_redirect != 0;
        noteMove(e.window, *known);
      }
      return;
    case XCB_UNMAP_NOTIFY:
      if (const auto& e = eventAs<xcb_unmap_notify_event_t>(event);
          Known* known = rootChild(e.event, e.window)) {
        known->mapped = false;
        releasePixmap(*known);  // named again once the window shows
      }
      return;
    case XCB_CONFIGURE_NOTIFY:
      return onConfigure(eventAs<xcb_configure_notify_event_t>(event));
    case XCB_REPARENT_NOTIFY:
      return onReparent(eventAs<xcb_reparent_notify_event_t>(event));
    case XCB_CIRCULATE_NOTIFY:
      if (const auto& e = eventAs<xcb_circulate_notify_event_t>(event);
          Known* known = rootChild(e.event, e.window)) {
        stack_.erase(std::remove(stack_.begin(), stack_.end(), e.window), stack_.end());
        stack_.insert(e.place == XCB_PLACE_ON_TOP ? stack_.end() : stack_.begin(), e.window);
        noteMove(e.window, *known);
      }
      return;
    case XCB_GRAVITY_NOTIFY:
      if (const auto& e = eventAs<xcb_gravity_notify_event_t>(event);
          Known* known = rootChild(e.event, e.window)) {
        known->x = e.x;
        known->y = e.y;
        noteMove(e.window, *known);
      }
      return;
    default:
      if (extensions_.damage && type == extensions_.damageEventBase + XCB_DAMAGE_NOTIFY) {
        onDamage(eventAs<xcb_damage_notify_event_t>(event));
      }
  }
}

void ExclusionCompositor::onDestroy(const xcb_destroy_notify_event_t& e) {
  if (e.event != connection_->root()) return;
  if (Known* known = find(e.window)) known->damage = XCB_NONE;  // gone with the window
  forget(e.window);
}

void ExclusionCompositor::onDamage(const xcb_damage_notify_event_t& e) {
  if (Known* known = find(e.drawable); known != nullptr && known->damage == e.damage) {
    known->damaged.push_back(e.area);
  }
}

void ExclusionCompositor::onCreate(const xcb_create_notify_event_t& e) {
  if (e.parent != connection_->root() || find(e.window) != nullptr) return;
  Known& known = add(e.window, true);  // a new window starts on top of its siblings
  known.x = e.x;
  known.y = e.y;
  known.width = e.width;
  known.height = e.height;
  known.border = e.border_width;
  known.overrideRedirect = e.override_redirect != 0;
  known.needsGeometry = false;
}

void ExclusionCompositor::onConfigure(const xcb_configure_notify_event_t& e) {
  if (e.event != connection_->root() || e.window == connection_->root()) return;
  Known* known = find(e.window);
  if (known == nullptr) return;
  known->x = e.x;
  known->y = e.y;
  known->width = e.width;
  known->height = e.height;
  known->border = e.border_width;
  known->overrideRedirect = e.override_redirect != 0;
  restack(e.window, e.above_sibling);
  noteMove(e.window, *known);
}

void ExclusionCompositor::noteMove(xcb_window_t window, const Known& known) {
  if (!known.mapped) return;
  const auto& except = rule_.exceptingWindows;
  const bool hidden = known.hidden ||
                      std::find(except.begin(), except.end(), window) != except.end() ||
                      (known.client != XCB_NONE &&
                       std::find(except.begin(), except.end(), known.client) != except.end());
  if (!known.evaluated && !hidden) {
    unknownMapped_ = true;  // who owns it is not known yet
    return;
  }
  if (!hidden) return;
  movedTo_.push_back(
      {known.x, known.y, known.width + 2 * known.border, known.height + 2 * known.border});
}

void ExclusionCompositor::onReparent(const xcb_reparent_notify_event_t& e) {
  if (e.event != connection_->root()) return;
  if (e.parent == connection_->root()) {
    Known& known = add(e.window, true);
    known.needsAttributes = true;
    known.needsGeometry = true;
  } else {
    forget(e.window);  // now inside another window, a frame most likely
  }
}

// The questions about one window of the survey, and the answers that later steps read.
struct ExclusionCompositor::Asked {
  xcb_window_t window = XCB_NONE;
  std::optional<xcb_get_window_attributes_cookie_t> attributes;
  std::optional<xcb_get_geometry_cookie_t> geometry;
  OwnerCookies owner;
  xcb_query_tree_cookie_t subtree{};
  OwnerAnswer own;
  Reply<xcb_query_tree_reply_t> children;
  std::vector<OwnerCookies> inner;
};

std::vector<ExclusionCompositor::Top> ExclusionCompositor::survey(const Monitor& monitor) {
  // What the survey reads is where the windows are now; what moves after it is noted anew.
  movedTo_.clear();
  unknownMapped_ = false;
  std::vector<Asked> asked = askAboutUnsettled();
  const std::vector<xcb_window_t> vanished = readAnswers(asked);
  askAboutClients(asked);
  const auto now = Clock::now();
  for (Asked& a : asked) settleOwner(a, now);
  for (const xcb_window_t window : vanished) forget(window);
  return topsOn(monitor);
}

std::vector<ExclusionCompositor::Asked> ExclusionCompositor::askAboutUnsettled() {
  // Questions only about windows that are new, or whose owner is not settled: on a still desktop
  // a survey asks nothing.
  xcb_connection_t* c = connection_->get();
  std::vector<Asked> asked;
  for (const xcb_window_t window : stack_) {
    const Known& known = *known_.at(window);
    const bool probe = !known.settled && (known.mapped || known.needsAttributes);
    if (!known.needsAttributes && !known.needsGeometry && !probe) continue;
    Asked a;
    a.window = window;
    if (known.needsAttributes) a.attributes = xcb_get_window_attributes(c, window);
    if (known.needsGeometry) a.geometry = xcb_get_geometry(c, window);
    if (probe) {
      a.owner = askOwnership(c, window, wmState_, netWmPid_, extensions_.res);
      a.subtree = xcb_query_tree(c, window);
    }
    asked.push_back(std::move(a));
  }
  return asked;
}

std::vector<xcb_window_t> ExclusionCompositor::readAnswers(std::vector<Asked>& asked) {
  xcb_connection_t* c = connection_->get();
  std::vector<xcb_window_t> vanished;
  for (Asked& a : asked) {
    Known& known = *known_.at(a.window);
    bool gone = false;
    if (a.attributes) {
      if (auto attributes = readReply(c, xcb_get_window_attributes_reply, *a.attributes)) {
        known.mapped = attributes->map_state != XCB_MAP_STATE_UNMAPPED;
        known.overrideRedirect = attributes->override_redirect != 0;
        known.inputOnly = attributes->_class == XCB_WINDOW_CLASS_INPUT_ONLY;
        known.visual = attributes->visual;
        known.needsAttributes = false;
      } else {
        gone = true;
      }
    }
    if (a.geometry) {
      if (auto geometry = readReply(c, xcb_get_geometry_reply, *a.geometry)) {
        known.x = geometry->x;
        known.y = geometry->y;
        known.width = geometry->width;
        known.height = geometry->height;
        known.border = geometry->border_width;
        known.needsGeometry = false;
      } else {
        gone = true;
      }
    }
    if (a.owner.asked) {
      a.own = readOwnership(c, a.owner, wmState_);
      a.children = readReply(c, xcb_query_tree_reply, a.subtree);
    }
    if (gone) vanished.push_back(a.window);  // its DestroyNotify is on its way
  }
  return vanished;
}

bool ExclusionCompositor::needsClient(const Asked& a) const {
  const Known& known = *known_.at(a.window);
  return a.owner.asked && known.mapped && !known.overrideRedirect && !a.own.hasWmState &&
         a.children && xcb_query_tree_children_length(a.children.get()) > 0;
}

void ExclusionCompositor::askAboutClients(std::vector<Asked>& asked) {
  // A frame of a reparenting window manager holds its client: the child with WM_STATE, whose
  // owner the frame takes. Every such question goes out before the first answer is read.
  xcb_connection_t* c = connection_->get();
  for (Asked& a : asked) {
    if (!needsClient(a)) continue;
    const xcb_window_t* inner = xcb_query_tree_children(a.children.get());
    const int n = xcb_query_tree_children_length(a.children.get());
    for (int j = 0; j < n; ++j) {
      a.inner.push_back(askOwnership(c, inner[j], wmState_, netWmPid_, extensions_.res));
    }
  }
}

void ExclusionCompositor::settleOwner(Asked& a, Clock::time_point now) {
  xcb_connection_t* c = connection_->get();
  Known& known = *known_.at(a.window);
  if (!a.owner.asked || !known.mapped) {
    for (const OwnerCookies& k : a.inner) readOwnership(c, k, wmState_);
    return;  // asked again once it shows
  }
  if (!known.firstSeen) known.firstSeen = now;
  OwnerAnswer owner = a.own;
  xcb_window_t client = a.window;
  bool settled = known.overrideRedirect || a.own.hasWmState;
  if (needsClient(a)) {
    const xcb_window_t* inner = xcb_query_tree_children(a.children.get());
    std::optional<OwnerAnswer> hiddenChild;
    for (std::size_t j = 0; j < a.inner.size(); ++j) {
      OwnerAnswer answer = readOwnership(c, a.inner[j], wmState_);
      if (!settled && answer.hasWmState) {
        owner = answer;
        client = inner[j];
        settled = true;
      }
      if (!hiddenChild && rule_.hides(answer.pid)) hiddenChild = answer;
    }
    // A frame whose client has no WM_STATE yet (a window manager that names it after showing
    // the frame) is left out already when a child of it would be.
    if (!settled && hiddenChild) owner = *hiddenChild;
  }
  // Without WM_STATE anywhere the window is its own client; it is asked again for a while in
  // case a window manager is still taking it over.
  if (!settled) settled = now - *known.firstSeen > kSettleTime;
  if (owner.pid != known.owner || !known.evaluated) {
    known.owner = owner.pid;
    known.hidden = rule_.hides(known.owner);
    known.evaluated = true;
  }
  known.client = client;
  known.settled = settled;
}

std::vector<ExclusionCompositor::Top> ExclusionCompositor::topsOn(const Monitor& monitor) {
  std::vector<Top> tops;
  const Box screen{monitor.x, monitor.y, static_cast<std::int64_t>(monitor.x) + monitor.width,
                   static_cast<std::int64_t>(monitor.y) + monitor.height};
  const auto& except = rule_.exceptingWindows;
  for (const xcb_window_t window : stack_) {
    Known& known = *known_.at(window);
    if (!known.mapped || known.inputOnly || known.needsAttributes || known.needsGeometry) continue;
    Top top;
    top.window = window;
    top.known = &known;
    top.x = known.x;
    top.y = known.y;
    top.width = known.width;
    top.height = known.height;
    top.border = known.border;
    top.visual = known.visual;
    top.intersects = !intersect(top.outer(), screen).empty();
    top.hidden = known.hidden || std::find(except.begin(), except.end(), window) != except.end() ||
                 std::find(except.begin(), except.end(), known.client) != except.end();
    tops.push_back(top);
  }
  return tops;
}

void ExclusionCompositor::dropOffscreen() {
  xcb_connection_t* c = connection_->get();
  if (offscreenPicture_ != XCB_NONE) xcb_render_free_picture(c, offscreenPicture_);
  if (offscreen_ != XCB_NONE) xcb_free_pixmap(c, offscreen_);
  offscreenPicture_ = XCB_NONE;
  offscreen_ = XCB_NONE;
  offscreenValid_ = false;
}

void ExclusionCompositor::setUpOffscreen(const Monitor& monitor) {
  dropOffscreen();
  xcb_connection_t* c = connection_->get();
  xcb_screen_t* screen = connection_->screen();
  offscreen_ = xcb_generate_id(c);
  xcb_create_pixmap(c, screen->root_depth, offscreen_, monitor.root, clampU16(monitor.width),
                    clampU16(monitor.height));
  offscreenPicture_ = xcb_generate_id(c);
  xcb_render_create_picture(c, offscreenPicture_, offscreen_, formats_[screen->root_visual].id, 0,
                            nullptr);
  offscreenMonitor_ = monitor;
}

ScreenGrabber::Result ExclusionCompositor::compose(ScreenGrabber& plain,
                                                   const std::vector<Top>& tops,
                                                   const Monitor& monitor,
                                                   const std::vector<PixelRect>& changed,
                                                   bool whole) {
  const bool full = relayout(tops, monitor, whole);
  const std::vector<xcb_rectangle_t> rects = repaintArea(monitor, changed, full);
  if (!rects.empty()) {
    xcb_connection_t* c = connection_->get();
    xcb_xfixes_set_region(c, repaintRegion_, static_cast<std::uint32_t>(rects.size()),
                          rects.data());
    const std::vector<Paint> paints = planPaints(tops, monitor);
    paintBackground(monitor, full);
    paintWindows(paints, monitor);
  }
  offscreenValid_ = true;
  // The grab's reply comes after every request above has been carried out. The picture comes
  // into the plain grab's pool, so that plain and composed pictures count against one capacity.
  return plain.grabFrom(offscreen_, 0, 0);
}

bool ExclusionCompositor::relayout(const std::vector<Top>& tops, const Monitor& monitor,
                                   bool whole) {
  const Monitor& o = offscreenMonitor_;
  if (offscreen_ == XCB_NONE || o.x != monitor.x || o.y != monitor.y || o.width != monitor.width ||
      o.height != monitor.height || o.root != monitor.root) {
    setUpOffscreen(monitor);
  }
  // Any change of the windows' places, sizes, order or visibility repaints everything.
  std::vector<std::uint64_t> layout;
  layout.reserve(tops.size() * 4);
  for (const Top& top : tops) {
    if (!top.intersects) continue;
    layout.push_back(top.window | (static_cast<std::uint64_t>(top.hidden) << 32));
    layout.push_back(static_cast<std::uint32_t>(top.x) |
                     (static_cast<std::uint64_t>(static_cast<std::uint32_t>(top.y)) << 32));
    layout.push_back(static_cast<std::uint32_t>(top.width) |
                     (static_cast<std::uint64_t>(static_cast<std::uint32_t>(top.height)) << 32));
    layout.push_back(static_cast<std::uint64_t>(top.border));
  }
  const bool full = whole || !offscreenValid_ || layout != lastLayout_;
  lastLayout_ = std::move(layout);
  // Windows with alpha look as the screen shows them: blended while a compositing manager runs,
  // opaque without one, as the server itself then copies them.
  if (full) blend_ = compositingManagerRuns();
  return full;
}

bool ExclusionCompositor::compositingManagerRuns() const {
  // A compositing manager owns _NET_WM_CM_Sn.
  if (compositingManager_ == XCB_ATOM_NONE) return false;
  xcb_connection_t* c = connection_->get();
  auto owner =
      readReply(c, xcb_get_selection_owner_reply, xcb_get_selection_owner(c, compositingManager_));
  return owner && owner->owner != XCB_NONE;
}

std::vector<xcb_rectangle_t> ExclusionCompositor::repaintArea(const Monitor& monitor,
                                                              const std::vector<PixelRect>& changed,
                                                              bool full) const {
  const Box area{0, 0, monitor.width, monitor.height};
  std::vector<xcb_rectangle_t> rects;
  const auto add = [&](const Box& b) {
    const Box r = intersect(b, area);
    if (r.empty()) return;
    rects.push_back({clamp16(r.x0), clamp16(r.y0), clampU16(r.x1 - r.x0), clampU16(r.y1 - r.y0)});
  };
  if (full) {
    add(area);
  } else {
    for (const PixelRect& r : changed) {
      add({r.x, r.y, static_cast<std::int64_t>(r.x) + r.width,
           static_cast<std::int64_t>(r.y) + r.height});
    }
  }
  return rects;
}

std::vector<ExclusionCompositor::Paint> ExclusionCompositor::planPaints(
    const std::vector<Top>& tops, const Monitor& monitor) {
  // The part of the repainted area that each shown window paints: its shape (the bounding
  // region, border included) less what the opaque windows above it cover, worked out from the
  // top down. The painting then goes from the bottom up, so that a window with alpha blends over
  // what lies beneath it, and no pixel is painted twice otherwise.
  xcb_connection_t* c = connection_->get();
  xcb_xfixes_set_region(c, coveredRegion_, 0, nullptr);
  std::vector<Paint> paints;
  for (auto it = tops.rbegin(); it != tops.rend(); ++it) {
    const Top& top = *it;
    if (top.hidden || !top.intersects || !holdPixmap(top)) continue;
    const std::int64_t dx = static_cast<std::int64_t>(top.x) - monitor.x + top.border;
    const std::int64_t dy = static_cast<std::int64_t>(top.y) - monitor.y + top.border;
    xcb_xfixes_destroy_region(c, windowRegion_);
    xcb_xfixes_create_region_from_window(c, windowRegion_, top.window, XCB_SHAPE_SK_BOUNDING);
    xcb_xfixes_translate_region(c, windowRegion_, clamp16(dx), clamp16(dy));
    const xcb_xfixes_region_t paint = xcb_generate_id(c);
    xcb_xfixes_create_region(c, paint, 0, nullptr);
    xcb_xfixes_intersect_region(c, windowRegion_, repaintRegion_, paint);
    xcb_xfixes_subtract_region(c, paint, coveredRegion_, paint);
    if (!(top.known->alpha && blend_)) {
      xcb_xfixes_union_region(c, coveredRegion_, windowRegion_, coveredRegion_);
    }
    paints.push_back({&top, paint});
  }
  return paints;
}

bool ExclusionCompositor::holdPixmap(const Top& top) {
  Known& known = *top.known;
  if (known.pixmap != XCB_NONE &&
      (known.pixmapWidth != top.width || known.pixmapHeight != top.height ||
       known.pixmapBorder != top.border)) {
    releasePixmap(known);  // resized: the window has a new pixmap
  }
  if (known.pixmap != XCB_NONE) return true;
  if (!namePixmap(top.window, known, top.visual)) return false;
  known.pixmapWidth = top.width;
  known.pixmapHeight = top.height;
  known.pixmapBorder = top.border;
  return true;
}

void ExclusionCompositor::paintBackground(const Monitor& monitor, bool full) {
  // What lies beneath every window, where no opaque window covers it: the wallpaper that
  // desktops leave on the root, else black.
  xcb_connection_t* c = connection_->get();
  xcb_xfixes_subtract_region(c, repaintRegion_, coveredRegion_, windowRegion_);
  xcb_xfixes_set_picture_clip_region(c, offscreenPicture_, windowRegion_, 0, 0);
  const xcb_rectangle_t all{0, 0, clampU16(monitor.width), clampU16(monitor.height)};
  xcb_render_fill_rectangles(c, XCB_RENDER_PICT_OP_SRC, offscreenPicture_, {0, 0, 0, 0xFFFF}, 1,
                             &all);
  if (full && rootPixmap_ != XCB_ATOM_NONE) {
    auto property =
        readReply(c, xcb_get_property_reply,
                  xcb_get_property(c, 0, monitor.root, rootPixmap_, XCB_ATOM_PIXMAP, 0, 1));
    wallpaper_ = XCB_NONE;
    if (property && property->format == 32 && xcb_get_property_value_length(property.get()) >= 4) {
      wallpaper_ = *static_cast<const xcb_pixmap_t*>(xcb_get_property_value(property.get()));
    }
  }
  if (wallpaper_ == XCB_NONE) return;
  const std::uint32_t picture = xcb_generate_id(c);
  const std::uint32_t repeat = XCB_RENDER_REPEAT_NORMAL;
  // A wallpaper pixmap that is gone makes these requests fail, and the black stays.
  xcb_render_create_picture(c, picture, wallpaper_, formats_[connection_->screen()->root_visual].id,
                            XCB_RENDER_CP_REPEAT, &repeat);
  xcb_render_composite(c, XCB_RENDER_PICT_OP_SRC, picture, XCB_NONE, offscreenPicture_,
                       clamp16(monitor.x), clamp16(monitor.y), 0, 0, 0, 0, clampU16(monitor.width),
                       clampU16(monitor.height));
  xcb_render_free_picture(c, picture);
}

void ExclusionCompositor::paintWindows(const std::vector<Paint>& paints, const Monitor& monitor) {
  xcb_connection_t* c = connection_->get();
  for (auto it = paints.rbegin(); it != paints.rend(); ++it) {
    const Top& top = *it->top;
    const Known& known = *top.known;
    xcb_xfixes_set_picture_clip_region(c, offscreenPicture_, it->region, 0, 0);
    xcb_render_composite(
        c, known.alpha && blend_ ? XCB_RENDER_PICT_OP_OVER : XCB_RENDER_PICT_OP_SRC, known.picture,
        XCB_NONE, offscreenPicture_, 0, 0, 0, 0,
        clamp16(static_cast<std::int64_t>(top.x) - monitor.x),
        clamp16(static_cast<std::int64_t>(top.y) - monitor.y), clampU16(top.width + 2 * top.border),
        clampU16(top.height + 2 * top.border));
    xcb_xfixes_destroy_region(c, it->region);
  }
  xcb_xfixes_set_picture_clip_region(c, offscreenPicture_, XCB_NONE, 0, 0);
}

void ExclusionCompositor::blank(GrabbedImage& image, const std::vector<Top>& tops,
                                const Monitor& monitor) const {
  for (std::size_t i = 0; i < tops.size(); ++i) {
    if (!tops[i].hidden || !tops[i].intersects) continue;
    std::vector<Box> pieces{tops[i].outer()};
    for (std::size_t j = i + 1; j < tops.size(); ++j) {
      if (tops[j].hidden) continue;
      std::vector<Box> next;
      for (const Box& piece : pieces) subtract(piece, tops[j].outer(), next);
      pieces = std::move(next);
    }
    for (const Box& piece : pieces) {
      const Box area = intersect(
          {piece.x0 - monitor.x, piece.y0 - monitor.y, piece.x1 - monitor.x, piece.y1 - monitor.y},
          {0, 0, image.width, image.height});
      if (area.empty()) continue;
      for (std::int64_t y = area.y0; y < area.y1; ++y) {
        std::memset(image.pixels + static_cast<std::size_t>(y) * image.bytesPerRow +
                        static_cast<std::size_t>(area.x0) * 4,
                    0, static_cast<std::size_t>(area.x1 - area.x0) * 4);
      }
    }
  }
}

ExclusionCompositor::Mode ExclusionCompositor::decide(const std::vector<Top>& tops) {
  const auto now = Clock::now();
  xcb_connection_t* c = connection_->get();
  const bool anyHidden =
      std::any_of(tops.begin(), tops.end(), [](const Top& t) { return t.hidden && t.intersects; });
  if (!anyHidden) {
    // A compositing manager paints the screen in its own time, a moment after a window moved:
    // a window that has just left the monitor may still be on the screen there. While the
    // windows stay redirected, the pictures go on being composed under one.
    if (redirected_ && blend_ && render_ && now - lastHidden_ <= kUnredirectAfter &&
        now >= composeFrom_) {
      return Mode::composed;
    }
    if (redirected_ && now - lastHidden_ > kUnredirectAfter) {
      // The named pixmaps and Damage of redirected windows mean nothing once they are not.
      xcb_composite_unredirect_subwindows(c, connection_->root(), XCB_COMPOSITE_REDIRECT_AUTOMATIC);
      redirected_ = false;
      for (auto& [window, known] : known_) {
        releasePixmap(*known);
        releaseDamage(*known);
      }
    }
    return Mode::plain;
  }
  lastHidden_ = now;
  if (!render_) return Mode::blanked;
  if (!redirected_) {
    // Automatic redirection keeps the screen as it is and gives every top-level window a pixmap
    // that holds all of it, also where other windows cover it. A new pixmap starts as a copy of
    // the screen, the left-out window's pixels included where it covered the window, until the
    // window's application repaints what it exposed; until then the left-out areas are blanked.
    xcb_composite_redirect_subwindows(c, connection_->root(), XCB_COMPOSITE_REDIRECT_AUTOMATIC);
    redirected_ = true;
    // A compositing manager has redirected every window already, so their pixmaps hold what
    // they show: the pictures are composed at once. The plain screen it paints would show a
    // moving window where it painted it last, not where the server says it is.
    blend_ = compositingManagerRuns();
    composeFrom_ = blend_ ? now : now + kRepaintTime;
  }
  return now < composeFrom_ ? Mode::blanked : Mode::composed;
}

void ExclusionCompositor::collectChanges(const Monitor& monitor, std::vector<PixelRect>& changed) {
  surveyed_ = survey(monitor);
  const std::vector<Top>& tops = *surveyed_;
  plannedMode_ = decide(tops);
  // Another way of making the picture makes another picture, also on a still screen.
  if (plannedMode_ != lastMode_) changed.push_back({0, 0, monitor.width, monitor.height});
  const bool composing = plannedMode_ == Mode::composed && extensions_.damage;
  xcb_connection_t* c = connection_->get();
  if (!composing) {
    // The screen's own damage tells everything again.
    for (auto& [window, known] : known_) releaseDamage(*known);
    return;
  }
  const Box screen{0, 0, monitor.width, monitor.height};
  for (const Top& top : tops) {
    Known& known = *top.known;
    if (top.hidden || !top.intersects) {
      releaseDamage(known);
      continue;
    }
    if (known.damage == XCB_NONE) {
      // Changes from now on; what came before is painted whole when the window first shows.
      known.damage = xcb_generate_id(c);
      xcb_damage_create(c, known.damage, top.window, XCB_DAMAGE_REPORT_LEVEL_BOUNDING_BOX);
      continue;
    }
    if (known.damaged.empty()) continue;
    // Emptied, so that the next change is reported again; anything drawn before this request
    // is in the pixmap that this tick's picture reads.
    xcb_damage_subtract(c, known.damage, XCB_NONE, XCB_NONE);
    const std::int64_t dx = static_cast<std::int64_t>(top.x) + top.border - monitor.x;
    const std::int64_t dy = static_cast<std::int64_t>(top.y) + top.border - monitor.y;
    for (const xcb_rectangle_t& r : known.damaged) {
      const Box b =
          intersect({r.x + dx, r.y + dy, r.x + dx + r.width, r.y + dy + r.height}, screen);
      if (b.empty()) continue;
      changed.push_back({static_cast<std::int32_t>(b.x0), static_cast<std::int32_t>(b.y0),
                         static_cast<std::int32_t>(b.x1 - b.x0),
                         static_cast<std::int32_t>(b.y1 - b.y0)});
    }
    known.damaged.clear();
  }
}

ScreenGrabber::Result ExclusionCompositor::grab(ScreenGrabber& plain, const Monitor& monitor,
                                                const std::vector<PixelRect>& changed, bool whole,
                                                const std::optional<PixelRect>& cursorAt) {
  std::vector<Top> tops;
  Mode mode = plannedMode_;
  if (surveyed_) {
    tops = std::move(*surveyed_);
  } else {
    tops = survey(monitor);
    mode = decide(tops);
  }
  surveyed_.reset();
  if (connection_->broken()) return connection_->lostError();
  lastMode_ = mode;
  if (mode == Mode::composed) return compose(plain, tops, monitor, changed, whole);
  offscreenValid_ = false;
  // Nothing is left out: only the rows that changed come from the server again.
  if (mode == Mode::plain && !whole) {
    return plain.grabChanged(monitor.x, monitor.y, changed, cursorAt);
  }
  auto result = plain.grab(monitor.x, monitor.y);
  if (auto* image = std::get_if<GrabbedImage>(&result); image && mode == Mode::blanked) {
    blank(*image, tops, monitor);
  }
  return result;
}

ScreenGrabber::Result ExclusionCompositor::coverMoves(ScreenGrabber::Result grabbed,
                                                      const Monitor& monitor) {
  auto* image = std::get_if<GrabbedImage>(&grabbed);
  if (image == nullptr || lastMode_ == Mode::composed) return grabbed;
  const Box screen{monitor.x, monitor.y, static_cast<std::int64_t>(monitor.x) + monitor.width,
                   static_cast<std::int64_t>(monitor.y) + monitor.height};
  std::vector<Box> onMonitor;
  for (const PixelRect& r : movedTo_) {
    const Box b = intersect({r.x, r.y, static_cast<std::int64_t>(r.x) + r.width,
                             static_cast<std::int64_t>(r.y) + r.height},
                            screen);
    if (!b.empty()) onMonitor.push_back(b);
  }
  if (unknownMapped_ || (lastMode_ == Mode::plain && !onMonitor.empty())) {
    return ScreenGrabber::Busy{};
  }
  // Blanked whole, whatever shows above it now: which windows were above it when the picture
  // was taken is not known.
  for (const Box& b : onMonitor) {
    for (std::int64_t y = b.y0 - monitor.y; y < b.y1 - monitor.y; ++y) {
      std::memset(image->pixels + static_cast<std::size_t>(y) * image->bytesPerRow +
                      static_cast<std::size_t>(b.x0 - monitor.x) * 4,
                  0, static_cast<std::size_t>(b.x1 - b.x0) * 4);
    }
  }
  return grabbed;
}

}  // namespace sharecap::platform::x11
