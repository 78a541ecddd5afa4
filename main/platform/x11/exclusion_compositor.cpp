#include "platform/x11/exclusion_compositor.h"

#include <xcb/composite.h>
#include <xcb/damage.h>
#include <xcb/render.h>
#include <xcb/res.h>

#include <algorithm>
#include <cstring>

#include "platform/process_tree.h"

namespace sharecap::platform::x11 {

using Clock = std::chrono::steady_clock;

namespace {

// How long after a window first shows its owner is looked for again when it has no WM_STATE,
// neither on itself nor on a child: a window manager may still be taking it over. Without a
// window manager no window ever gets WM_STATE, and the window is then its own client.
constexpr auto kSettleTime = std::chrono::seconds(2);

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
  xcb_get_property_cookie_t netWmPid{};
  xcb_res_query_client_ids_cookie_t client{};
  bool asked = false;
};

OwnerCookies askOwner(xcb_connection_t* c, xcb_window_t window, xcb_atom_t wmState,
                      xcb_atom_t netWmPid, bool res) {
  OwnerCookies k;
  k.asked = true;
  k.wmState = xcb_get_property(c, 0, window, wmState, wmState, 0, 2);
  k.netWmPid = xcb_get_property(c, 0, window, netWmPid, XCB_ATOM_CARDINAL, 0, 1);
  if (res) {
    const xcb_res_client_id_spec_t spec{window, XCB_RES_CLIENT_ID_MASK_LOCAL_CLIENT_PID};
    k.client = xcb_res_query_client_ids(c, 1, &spec);
  }
  return k;
}

struct OwnerAnswer {
  bool hasWmState = false;
  std::optional<pid_t> pid;
};

// Reads every reply of `k`, so that none stays queued.
OwnerAnswer readOwner(xcb_connection_t* c, const OwnerCookies& k, xcb_atom_t wmState, bool res) {
  OwnerAnswer answer;
  if (!k.asked) return answer;
  auto state = readReply(c, xcb_get_property_reply, k.wmState);
  auto claim = readReply(c, xcb_get_property_reply, k.netWmPid);
  answer.hasWmState = state && state->type == wmState && wmState != XCB_ATOM_NONE;
  if (res) {
    if (auto ids = readReply(c, xcb_res_query_client_ids_reply, k.client)) {
      for (auto it = xcb_res_query_client_ids_ids_iterator(ids.get()); it.rem > 0;
           xcb_res_client_id_value_next(&it)) {
        if ((it.data->spec.mask & XCB_RES_CLIENT_ID_MASK_LOCAL_CLIENT_PID) != 0 &&
            xcb_res_client_id_value_value_length(it.data) >= 1) {
          answer.pid = static_cast<pid_t>(*xcb_res_client_id_value_value(it.data));
        }
      }
    }
  }
  if (!answer.pid && claim && claim->format == 32 &&
      xcb_get_property_value_length(claim.get()) >= 4) {
    const auto value = *static_cast<const std::uint32_t*>(xcb_get_property_value(claim.get()));
    if (value > 0 && value <= 0x7FFFFFFF) answer.pid = static_cast<pid_t>(value);
  }
  return answer;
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
  for (const RunningApplication& application : filter.applications) {
    if (application.processID > 0) rule.processes.push_back(application.processID);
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
  return owner && isSameOrDescendant(*owner, processes);
}

// What the compositor keeps of one top-level window while it exists.
struct ExclusionCompositor::Known {
  Clock::time_point firstSeen;  // when it last came into view
  bool viewable = false;        // on the last survey
  bool settled = false;         // the owner is known for good
  bool evaluated = false;       // `hidden` holds for `owner`
  std::optional<pid_t> owner;
  xcb_window_t client = XCB_NONE;
  bool hidden = false;
  // The window's Composite pixmap, named while the window is viewable, with its size then.
  xcb_pixmap_t pixmap = XCB_NONE;
  std::uint32_t picture = XCB_NONE;
  std::int32_t width = 0;
  std::int32_t height = 0;
  std::int32_t border = 0;
  bool alpha = false;
  // Damage on the window while pictures are composed: its changes also where it is covered.
  xcb_damage_damage_t damage = XCB_NONE;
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

ExclusionCompositor::ExclusionCompositor(std::shared_ptr<Connection> connection,
                                         const Extensions& extensions, WindowRule rule)
    : connection_(std::move(connection)), extensions_(extensions), rule_(std::move(rule)) {
  xcb_connection_t* c = connection_->get();
  const auto wmStateCookie = askAtom(c, "WM_STATE");
  const auto netWmPidCookie = askAtom(c, "_NET_WM_PID");
  const auto rootPixmapCookie = askAtom(c, "_XROOTPMAP_ID");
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
  if (renderPresent) {
    auto version = readReply(c, xcb_render_query_version_reply, versionCookie);
    auto formats = readReply(c, xcb_render_query_pict_formats_reply, formatsCookie);
    if (version && formats) {
      std::unordered_map<std::uint32_t, bool> alphaOf;
      for (auto it = xcb_render_query_pict_formats_formats_iterator(formats.get()); it.rem > 0;
           xcb_render_pictforminfo_next(&it)) {
        alphaOf[it.data->id] = it.data->direct.alpha_mask != 0;
      }
      for (auto s = xcb_render_query_pict_formats_screens_iterator(formats.get()); s.rem > 0;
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
  }
  render_ = extensions_.composite && extensions_.xfixes && !formats_.empty() &&
            formats_.count(connection_->screen()->root_visual) != 0;
  if (render_) {
    // Automatic redirection keeps the screen as it is and gives every top-level window a pixmap
    // that holds all of it, also where other windows cover it.
    xcb_composite_redirect_subwindows(c, connection_->root(), XCB_COMPOSITE_REDIRECT_AUTOMATIC);
    repaintRegion_ = xcb_generate_id(c);
    xcb_xfixes_create_region(c, repaintRegion_, 0, nullptr);
    windowRegion_ = xcb_generate_id(c);
    xcb_xfixes_create_region(c, windowRegion_, 0, nullptr);
    damageRegion_ = xcb_generate_id(c);
    xcb_xfixes_create_region(c, damageRegion_, 0, nullptr);
    changedRegion_ = xcb_generate_id(c);
    xcb_xfixes_create_region(c, changedRegion_, 0, nullptr);
  }
  xcb_flush(c);
}

ExclusionCompositor::~ExclusionCompositor() {
  offscreenGrabber_.reset();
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
    xcb_xfixes_destroy_region(c, damageRegion_);
    xcb_xfixes_destroy_region(c, changedRegion_);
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

std::vector<ExclusionCompositor::Top> ExclusionCompositor::survey(const Monitor& monitor) {
  xcb_connection_t* c = connection_->get();
  const auto now = Clock::now();
  auto tree = readReply(c, xcb_query_tree_reply, xcb_query_tree(c, monitor.root));
  if (!tree) return {};
  const xcb_window_t* children = xcb_query_tree_children(tree.get());
  const auto count = static_cast<std::size_t>(xcb_query_tree_children_length(tree.get()));
  const bool res = extensions_.res;

  // Who owns a window that showed on the last picture but is not settled yet is asked together
  // with every child's attributes and geometry; a window that has just come into view is asked
  // in a second round, before any picture shows it.
  std::vector<xcb_get_window_attributes_cookie_t> attributeCookies(count);
  std::vector<xcb_get_geometry_cookie_t> geometryCookies(count);
  std::vector<OwnerCookies> ownerCookies(count);
  std::vector<xcb_query_tree_cookie_t> subtreeCookies(count);
  for (std::size_t i = 0; i < count; ++i) {
    attributeCookies[i] = xcb_get_window_attributes(c, children[i]);
    geometryCookies[i] = xcb_get_geometry(c, children[i]);
    const auto it = known_.find(children[i]);
    if (it != known_.end() && !it->second->settled && it->second->viewable) {
      ownerCookies[i] = askOwner(c, children[i], wmState_, netWmPid_, res);
      subtreeCookies[i] = xcb_query_tree(c, children[i]);
    }
  }

  struct Candidate {
    Top top;
    bool overrideRedirect = false;
    bool probed = false;
    OwnerAnswer own;
    Reply<xcb_query_tree_reply_t> subtree;
    std::vector<OwnerCookies> inner;
  };
  std::vector<Candidate> candidates;
  const Box screen{monitor.x, monitor.y, static_cast<std::int64_t>(monitor.x) + monitor.width,
                   static_cast<std::int64_t>(monitor.y) + monitor.height};
  for (std::size_t i = 0; i < count; ++i) {
    auto attributes = readReply(c, xcb_get_window_attributes_reply, attributeCookies[i]);
    auto geometry = readReply(c, xcb_get_geometry_reply, geometryCookies[i]);
    Candidate candidate;
    if (ownerCookies[i].asked) {
      candidate.probed = true;
      candidate.own = readOwner(c, ownerCookies[i], wmState_, res);
      candidate.subtree = readReply(c, xcb_query_tree_reply, subtreeCookies[i]);
    }
    if (!attributes || !geometry) continue;  // destroyed meanwhile
    auto& slot = known_[children[i]];
    if (!slot) slot = std::make_unique<Known>();
    Known& known = *slot;
    const bool shows = attributes->map_state == XCB_MAP_STATE_VIEWABLE &&
                       attributes->_class != XCB_WINDOW_CLASS_INPUT_ONLY;
    if (!shows) {
      known.viewable = false;
      releasePixmap(known);  // a pixmap is named again once the window shows
      continue;
    }
    if (!known.viewable) {
      known.viewable = true;
      if (!known.settled) known.firstSeen = now;
    }
    Top& top = candidate.top;
    top.window = children[i];
    top.known = &known;
    top.x = geometry->x;
    top.y = geometry->y;
    top.width = geometry->width;
    top.height = geometry->height;
    top.border = geometry->border_width;
    top.visual = attributes->visual;
    top.intersects = !intersect(top.outer(), screen).empty();
    candidate.overrideRedirect = attributes->override_redirect != 0;
    candidates.push_back(std::move(candidate));
  }

  // The second round: windows that need asking and were not asked above.
  std::vector<std::pair<OwnerCookies, xcb_query_tree_cookie_t>> late(candidates.size());
  for (std::size_t k = 0; k < candidates.size(); ++k) {
    Candidate& candidate = candidates[k];
    if (candidate.probed || candidate.top.known->settled) continue;
    late[k] = {askOwner(c, candidate.top.window, wmState_, netWmPid_, res),
               xcb_query_tree(c, candidate.top.window)};
  }
  for (std::size_t k = 0; k < candidates.size(); ++k) {
    if (!late[k].first.asked) continue;
    candidates[k].probed = true;
    candidates[k].own = readOwner(c, late[k].first, wmState_, res);
    candidates[k].subtree = readReply(c, xcb_query_tree_reply, late[k].second);
  }

  // A frame of a reparenting window manager holds its client: the child with WM_STATE, whose
  // owner the frame takes. Every such question goes out before the first answer is read.
  const auto needsInner = [](const Candidate& candidate) {
    return candidate.probed && !candidate.overrideRedirect && !candidate.own.hasWmState &&
           candidate.subtree && xcb_query_tree_children_length(candidate.subtree.get()) > 0;
  };
  for (Candidate& candidate : candidates) {
    if (!needsInner(candidate)) continue;
    const xcb_window_t* inner = xcb_query_tree_children(candidate.subtree.get());
    const int n = xcb_query_tree_children_length(candidate.subtree.get());
    for (int j = 0; j < n; ++j) {
      candidate.inner.push_back(askOwner(c, inner[j], wmState_, netWmPid_, res));
    }
  }
  std::vector<Top> tops;
  tops.reserve(candidates.size());
  for (Candidate& candidate : candidates) {
    Top& top = candidate.top;
    Known& known = *top.known;
    if (candidate.probed) {
      OwnerAnswer owner = candidate.own;
      xcb_window_t client = top.window;
      bool settled = candidate.overrideRedirect || candidate.own.hasWmState;
      if (needsInner(candidate)) {
        const xcb_window_t* inner = xcb_query_tree_children(candidate.subtree.get());
        bool found = false;
        for (std::size_t j = 0; j < candidate.inner.size(); ++j) {
          OwnerAnswer answer = readOwner(c, candidate.inner[j], wmState_, res);
          if (!found && answer.hasWmState) {
            owner = answer;
            client = inner[j];
            found = true;
          }
        }
        settled = found;
      }
      // Without WM_STATE anywhere the window is its own client; it is asked again for a while in
      // case a window manager is still taking it over.
      if (!settled) settled = now - known.firstSeen > kSettleTime;
      if (owner.pid != known.owner || !known.evaluated) {
        known.owner = owner.pid;
        known.hidden = rule_.hides(known.owner);
        known.evaluated = true;
      }
      known.client = client;
      known.settled = settled;
    }
    const auto& except = rule_.exceptingWindows;
    top.hidden = known.hidden ||
                 std::find(except.begin(), except.end(), top.window) != except.end() ||
                 std::find(except.begin(), except.end(), known.client) != except.end();
    tops.push_back(top);
  }

  // Windows that are gone are forgotten, with their pixmaps.
  for (auto it = known_.begin(); it != known_.end();) {
    if (std::find(children, children + count, it->first) == children + count) {
      // The server has freed the window's Damage with the window.
      it->second->damage = XCB_NONE;
      releasePixmap(*it->second);
      it = known_.erase(it);
    } else {
      ++it;
    }
  }
  return tops;
}

void ExclusionCompositor::dropOffscreen() {
  xcb_connection_t* c = connection_->get();
  offscreenGrabber_.reset();
  if (offscreenPicture_ != XCB_NONE) xcb_render_free_picture(c, offscreenPicture_);
  if (offscreen_ != XCB_NONE) xcb_free_pixmap(c, offscreen_);
  offscreenPicture_ = XCB_NONE;
  offscreen_ = XCB_NONE;
  offscreenValid_ = false;
}

void ExclusionCompositor::setUpOffscreen(const Monitor& monitor, std::size_t capacity) {
  dropOffscreen();
  xcb_connection_t* c = connection_->get();
  xcb_screen_t* screen = connection_->screen();
  offscreen_ = xcb_generate_id(c);
  xcb_create_pixmap(c, screen->root_depth, offscreen_, monitor.root, clampU16(monitor.width),
                    clampU16(monitor.height));
  offscreenPicture_ = xcb_generate_id(c);
  xcb_render_create_picture(c, offscreenPicture_, offscreen_, formats_[screen->root_visual].id, 0,
                            nullptr);
  auto made = ScreenGrabber::make(connection_, extensions_.shm, offscreen_, monitor.width,
                                  monitor.height, capacity);
  if (auto* grabber = std::get_if<ScreenGrabber>(&made))
    offscreenGrabber_.emplace(std::move(*grabber));
  offscreenMonitor_ = monitor;
  offscreenCapacity_ = capacity;
}

ScreenGrabber::Result ExclusionCompositor::compose(const std::vector<Top>& tops,
                                                   const Monitor& monitor,
                                                   const std::vector<PixelRect>& changed,
                                                   bool whole, std::size_t capacity) {
  xcb_connection_t* c = connection_->get();
  const Monitor& o = offscreenMonitor_;
  if (offscreen_ == XCB_NONE || o.x != monitor.x || o.y != monitor.y || o.width != monitor.width ||
      o.height != monitor.height || o.root != monitor.root || offscreenCapacity_ != capacity) {
    setUpOffscreen(monitor, capacity);
  }
  if (!offscreenGrabber_) {
    return makeError(ErrorCode::grabFailed, "X display \"" + connection_->displayName() +
                                                "\" refused an offscreen picture");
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

  std::vector<xcb_rectangle_t> rects;
  if (full) {
    rects.push_back({0, 0, clampU16(monitor.width), clampU16(monitor.height)});
  } else {
    for (const PixelRect& r : changed) {
      rects.push_back({clamp16(r.x), clamp16(r.y), clampU16(r.width), clampU16(r.height)});
    }
  }

  if (!rects.empty()) {
    xcb_xfixes_set_region(c, repaintRegion_, static_cast<std::uint32_t>(rects.size()),
                          rects.data());
    xcb_xfixes_set_picture_clip_region(c, offscreenPicture_, repaintRegion_, 0, 0);
    // What lies beneath every window: the wallpaper that desktops leave on the root, else black.
    const xcb_rectangle_t all{0, 0, clampU16(monitor.width), clampU16(monitor.height)};
    xcb_render_fill_rectangles(c, XCB_RENDER_PICT_OP_SRC, offscreenPicture_, {0, 0, 0, 0xFFFF}, 1,
                               &all);
    if (rootPixmap_ != XCB_ATOM_NONE) {
      auto property =
          readReply(c, xcb_get_property_reply,
                    xcb_get_property(c, 0, monitor.root, rootPixmap_, XCB_ATOM_PIXMAP, 0, 1));
      if (property && property->format == 32 &&
          xcb_get_property_value_length(property.get()) >= 4) {
        const auto wallpaper =
            *static_cast<const xcb_pixmap_t*>(xcb_get_property_value(property.get()));
        const std::uint32_t picture = xcb_generate_id(c);
        const std::uint32_t repeat = XCB_RENDER_REPEAT_NORMAL;
        // A wallpaper pixmap that is gone makes these requests fail, and the black stays.
        xcb_render_create_picture(c, picture, wallpaper,
                                  formats_[connection_->screen()->root_visual].id,
                                  XCB_RENDER_CP_REPEAT, &repeat);
        xcb_render_composite(c, XCB_RENDER_PICT_OP_SRC, picture, XCB_NONE, offscreenPicture_,
                             clamp16(monitor.x), clamp16(monitor.y), 0, 0, 0, 0,
                             clampU16(monitor.width), clampU16(monitor.height));
        xcb_render_free_picture(c, picture);
      }
    }
    for (const Top& top : tops) {
      if (top.hidden || !top.intersects) continue;
      Known& known = *top.known;
      if (known.pixmap != XCB_NONE &&
          (known.width != top.width || known.height != top.height || known.border != top.border)) {
        releasePixmap(known);  // resized: the window has a new pixmap
      }
      if (known.pixmap == XCB_NONE) {
        if (!namePixmap(top.window, known, top.visual)) continue;
        known.width = top.width;
        known.height = top.height;
        known.border = top.border;
      }
      const std::int64_t dx = static_cast<std::int64_t>(top.x) - monitor.x;
      const std::int64_t dy = static_cast<std::int64_t>(top.y) - monitor.y;
      // The window's shape (its bounding region, border included) within the repainted area.
      xcb_xfixes_destroy_region(c, windowRegion_);
      xcb_xfixes_create_region_from_window(c, windowRegion_, top.window, XCB_SHAPE_SK_BOUNDING);
      xcb_xfixes_translate_region(c, windowRegion_, clamp16(dx + top.border),
                                  clamp16(dy + top.border));
      xcb_xfixes_intersect_region(c, windowRegion_, repaintRegion_, windowRegion_);
      xcb_xfixes_set_picture_clip_region(c, offscreenPicture_, windowRegion_, 0, 0);
      xcb_render_composite(c, known.alpha ? XCB_RENDER_PICT_OP_OVER : XCB_RENDER_PICT_OP_SRC,
                           known.picture, XCB_NONE, offscreenPicture_, 0, 0, 0, 0, clamp16(dx),
                           clamp16(dy), clampU16(top.width + 2 * top.border),
                           clampU16(top.height + 2 * top.border));
    }
    xcb_xfixes_set_picture_clip_region(c, offscreenPicture_, XCB_NONE, 0, 0);
  }
  offscreenValid_ = true;
  // The grab's reply comes after every request above has been carried out.
  return offscreenGrabber_->grab(0, 0);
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

void ExclusionCompositor::collectChanges(const Monitor& monitor, std::vector<PixelRect>& changed) {
  surveyed_ = survey(monitor);
  const std::vector<Top>& tops = *surveyed_;
  const bool composing =
      render_ && extensions_.damage &&
      std::any_of(tops.begin(), tops.end(), [](const Top& t) { return t.hidden && t.intersects; });
  xcb_connection_t* c = connection_->get();
  if (!composing) {
    // The screen's own damage tells everything again.
    for (auto& [window, known] : known_) releaseDamage(*known);
    return;
  }
  bool any = false;
  for (const Top& top : tops) {
    Known& known = *top.known;
    if (top.hidden || !top.intersects) {
      releaseDamage(known);
      continue;
    }
    if (known.damage == XCB_NONE) {
      // Changes from now on; what came before is painted whole when the window first shows.
      known.damage = xcb_generate_id(c);
      xcb_damage_create(c, known.damage, top.window, XCB_DAMAGE_REPORT_LEVEL_NON_EMPTY);
      continue;
    }
    xcb_damage_subtract(c, known.damage, XCB_NONE, damageRegion_);
    xcb_xfixes_translate_region(c, damageRegion_,
                                clamp16(static_cast<std::int64_t>(top.x) + top.border - monitor.x),
                                clamp16(static_cast<std::int64_t>(top.y) + top.border - monitor.y));
    xcb_xfixes_union_region(c, changedRegion_, damageRegion_, changedRegion_);
    any = true;
  }
  if (!any) return;
  auto region =
      readReply(c, xcb_xfixes_fetch_region_reply, xcb_xfixes_fetch_region(c, changedRegion_));
  xcb_xfixes_set_region(c, changedRegion_, 0, nullptr);
  if (!region) return;
  const xcb_rectangle_t* rects = xcb_xfixes_fetch_region_rectangles(region.get());
  const int count = xcb_xfixes_fetch_region_rectangles_length(region.get());
  const Box screen{0, 0, monitor.width, monitor.height};
  for (int i = 0; i < count; ++i) {
    const Box b =
        intersect({rects[i].x, rects[i].y, static_cast<std::int64_t>(rects[i].x) + rects[i].width,
                   static_cast<std::int64_t>(rects[i].y) + rects[i].height},
                  screen);
    if (b.empty()) continue;
    changed.push_back({static_cast<std::int32_t>(b.x0), static_cast<std::int32_t>(b.y0),
                       static_cast<std::int32_t>(b.x1 - b.x0),
                       static_cast<std::int32_t>(b.y1 - b.y0)});
  }
}

ScreenGrabber::Result ExclusionCompositor::grab(ScreenGrabber& plain, const Monitor& monitor,
                                                const std::vector<PixelRect>& changed, bool whole,
                                                std::size_t capacity) {
  const std::vector<Top> tops = surveyed_ ? std::move(*surveyed_) : survey(monitor);
  surveyed_.reset();
  if (connection_->broken()) return connection_->lostError();
  const bool anyHidden =
      std::any_of(tops.begin(), tops.end(), [](const Top& t) { return t.hidden && t.intersects; });
  if (!anyHidden) {
    lastMode_ = Mode::plain;
    offscreenValid_ = false;
    return plain.grab(monitor.x, monitor.y);
  }
  if (render_) {
    lastMode_ = Mode::composed;
    return compose(tops, monitor, changed, whole, capacity);
  }
  lastMode_ = Mode::blanked;
  auto result = plain.grab(monitor.x, monitor.y);
  if (auto* image = std::get_if<GrabbedImage>(&result)) blank(*image, tops, monitor);
  return result;
}

}  // namespace sharecap::platform::x11
