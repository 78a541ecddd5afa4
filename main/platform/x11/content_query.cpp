#include "platform/x11/content_query.h"

#include <xcb/randr.h>
#include <xcb/res.h>

#include <algorithm>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>

#include "base/name_hash.h"
#include "platform/x11/picture_scaler.h"
#include "platform/x11/pixel_format.h"
#include "platform/x11/text_decoding.h"
#include "platform/x11/window_owner.h"

namespace sharecap::platform::x11 {

namespace {

// Titles longer than this (in 32-bit units, 64 KiB) are cut, on a character boundary.
constexpr std::uint32_t kMaxPropertyLongs = 16384;
// ICCCM's WM_STATE values.
constexpr std::uint32_t kIconicState = 3;
// _NET_WM_DESKTOP of a window that shows on every desktop.
constexpr std::uint32_t kAllDesktops = 0xFFFFFFFF;

using PropertyReply = Reply<xcb_get_property_reply_t>;

xcb_get_property_cookie_t askProperty(xcb_connection_t* c, xcb_window_t window, xcb_atom_t atom) {
  return xcb_get_property(c, 0, window, atom, XCB_GET_PROPERTY_TYPE_ANY, 0, kMaxPropertyLongs);
}

PropertyReply readProperty(xcb_connection_t* c, xcb_get_property_cookie_t cookie) {
  return readReply(c, xcb_get_property_reply, cookie);
}

std::string_view bytesOf(const PropertyReply& reply) {
  if (!reply || reply->format != 8) return {};
  return {static_cast<const char*>(xcb_get_property_value(reply.get())),
          static_cast<std::size_t>(xcb_get_property_value_length(reply.get()))};
}

// The UTF-8 text of a property; one longer than what was asked for ends on a whole character.
std::string utf8Of(const PropertyReply& reply) {
  const std::string_view bytes = bytesOf(reply);
  return std::string(reply && reply->bytes_after > 0 ? wholeUtf8Characters(bytes) : bytes);
}

std::vector<std::uint32_t> longsOf(const PropertyReply& reply) {
  if (!reply || reply->format != 32) return {};
  const auto* values = static_cast<const std::uint32_t*>(xcb_get_property_value(reply.get()));
  const auto count = static_cast<std::size_t>(xcb_get_property_value_length(reply.get())) / 4;
  return {values, values + count};
}

std::optional<std::uint32_t> firstLong(const PropertyReply& reply) {
  const auto values = longsOf(reply);
  if (values.empty()) return std::nullopt;
  return values.front();
}

std::string processName(pid_t pid) {
  std::ifstream file("/proc/" + std::to_string(pid) + "/comm");
  std::string name;
  std::getline(file, name);
  return name;
}

// The requests of one window, all in flight together.
struct WindowCookies {
  xcb_get_window_attributes_cookie_t attributes{};
  xcb_get_geometry_cookie_t geometry{};
  xcb_translate_coordinates_cookie_t position{};
  xcb_get_property_cookie_t netWmName{};
  xcb_get_property_cookie_t wmName{};
  xcb_get_property_cookie_t wmClass{};
  xcb_get_property_cookie_t type{};
  xcb_get_property_cookie_t state{};
  xcb_get_property_cookie_t desktop{};
  xcb_get_property_cookie_t wmState{};
  OwnerQuestions owner;
};

// Which windows the listing shows.
struct ListingRule {
  bool excludingDesktopWindows = false;
  bool onScreenWindowsOnly = false;
  // Without a current desktop every window counts as on it.
  std::uint32_t currentDesktop = kAllDesktops;
  const xcb_screen_t* screen = nullptr;  // the windows' own
};

// A window of the listing, with its owner's process when it is known.
struct Listed {
  Window window;
  std::optional<pid_t> pid;
  std::string className;  // the class part of WM_CLASS
};

std::int64_t layerOf(const Atoms& atoms, const std::vector<std::uint32_t>& types,
                     const std::vector<std::uint32_t>& states) {
  // The first type the backend knows wins, as the window manager reads the list too.
  for (const std::uint32_t type : types) {
    if (type == atoms.typeNormal || type == atoms.typeDialog) break;
    if (type == atoms.typeDesktop) return kLayerDesktop;
    if (type == atoms.typeDock) return kLayerDock;
    if (type == atoms.typeToolbar || type == atoms.typeUtility || type == atoms.typeSplash) {
      return kLayerFloating;
    }
    if (type == atoms.typeMenu || type == atoms.typeDropdownMenu || type == atoms.typePopupMenu ||
        type == atoms.typeCombo) {
      return kLayerMenu;
    }
    if (type == atoms.typeTooltip) return kLayerTooltip;
    if (type == atoms.typeNotification) return kLayerNotification;
    if (type == atoms.typeDnd) return kLayerDragging;
  }
  if (std::find(states.begin(), states.end(), atoms.netWmStateAbove) != states.end()) {
    return kLayerFloating;
  }
  return kLayerNormal;
}

std::optional<std::string> titleOf(const Atoms& atoms, const PropertyReply& netWmName,
                                   const PropertyReply& wmName, CompoundTextDecoder& compound) {
  if (netWmName && netWmName->type == atoms.utf8String && netWmName->format == 8) {
    return utf8Of(netWmName);
  }
  if (!wmName || wmName->format != 8 || wmName->type == XCB_ATOM_NONE) return std::nullopt;
  const std::string_view bytes = bytesOf(wmName);
  if (wmName->type == XCB_ATOM_STRING) return latin1ToUtf8(bytes);
  if (wmName->type == atoms.compoundText) return compound.decode(bytes);
  if (wmName->type == atoms.utf8String) return utf8Of(wmName);
  return std::nullopt;
}

// The class part of WM_CLASS ("instance\0class\0").
std::string classOf(const PropertyReply& wmClass) {
  const std::string_view bytes = bytesOf(wmClass);
  const std::size_t end = bytes.find('\0');
  if (end == std::string_view::npos) return {};
  std::string_view rest = bytes.substr(end + 1);
  return std::string(rest.substr(0, rest.find('\0')));
}

// The window manager's client list, when an EWMH window manager runs: its check window names
// itself, so a property left behind by a manager that has gone does not count.
// The client windows bottom to top, and the current desktop where a manager tells one.
struct Stacking {
  std::vector<xcb_window_t> clients;
  std::optional<std::uint32_t> currentDesktop;
};

// The stacking a running EWMH window manager publishes, or nothing without one.
std::optional<Stacking> ewmhStacking(xcb_connection_t* c, xcb_window_t root, const Atoms& atoms) {
  const auto checkCookie = askProperty(c, root, atoms.netSupportingWmCheck);
  const auto listCookie = askProperty(c, root, atoms.netClientListStacking);
  const auto desktopCookie = askProperty(c, root, atoms.netCurrentDesktop);
  const auto check = firstLong(readProperty(c, checkCookie));
  auto list = longsOf(readProperty(c, listCookie));
  auto desktop = firstLong(readProperty(c, desktopCookie));
  if (!check) return std::nullopt;
  const auto self = firstLong(readProperty(c, askProperty(c, *check, atoms.netSupportingWmCheck)));
  if (self != check) return std::nullopt;
  return Stacking{std::vector<xcb_window_t>(list.begin(), list.end()), desktop};
}

// A mapped child of the root, and what is known of it: whether it is a client itself (it carries
// WM_STATE), else its own children, among which a frame's client is.
struct Candidate {
  xcb_window_t frame;
  bool isClient;
  Reply<xcb_query_tree_reply_t> subtree;
};

// The root's mapped children that are not override-redirect, bottom to top.
std::vector<Candidate> rootCandidates(xcb_connection_t* c, xcb_window_t root, const Atoms& atoms) {
  auto tree = readReply(c, xcb_query_tree_reply, xcb_query_tree(c, root));
  if (!tree) return {};
  const xcb_window_t* children = xcb_query_tree_children(tree.get());
  const int count = xcb_query_tree_children_length(tree.get());
  std::vector<xcb_get_window_attributes_cookie_t> attributeCookies;
  std::vector<xcb_get_property_cookie_t> stateCookies;
  std::vector<xcb_query_tree_cookie_t> treeCookies;
  for (int i = 0; i < count; ++i) {
    attributeCookies.push_back(xcb_get_window_attributes(c, children[i]));
    stateCookies.push_back(xcb_get_property(c, 0, children[i], atoms.wmState, atoms.wmState, 0, 2));
    treeCookies.push_back(xcb_query_tree(c, children[i]));
  }
  std::vector<Candidate> candidates;
  for (int i = 0; i < count; ++i) {
    auto attributes = readReply(c, xcb_get_window_attributes_reply, attributeCookies[i]);
    auto state = readProperty(c, stateCookies[i]);
    auto subtree = readReply(c, xcb_query_tree_reply, treeCookies[i]);
    if (!attributes || attributes->map_state != XCB_MAP_STATE_VIEWABLE ||
        attributes->override_redirect != 0) {
      continue;
    }
    const bool isClient = state && state->type == atoms.wmState;
    candidates.push_back({children[i], isClient, std::move(subtree)});
  }
  return candidates;
}

// The client windows under the root's mapped children, bottom to top: a child that carries
// WM_STATE is a client itself; otherwise (a frame of a reparenting manager) the client is its
// child that carries it; a child with neither is taken as it is.
std::vector<xcb_window_t> treeClients(xcb_connection_t* c, xcb_window_t root, const Atoms& atoms) {
  const std::vector<Candidate> candidates = rootCandidates(c, root, atoms);
  // WM_STATE of every grandchild of a child that is not a client itself, all asked at once.
  std::vector<std::vector<xcb_get_property_cookie_t>> inner(candidates.size());
  for (std::size_t k = 0; k < candidates.size(); ++k) {
    if (candidates[k].isClient || !candidates[k].subtree) continue;
    const xcb_window_t* grandchildren = xcb_query_tree_children(candidates[k].subtree.get());
    const int n = xcb_query_tree_children_length(candidates[k].subtree.get());
    for (int j = 0; j < n; ++j) {
      inner[k].push_back(
          xcb_get_property(c, 0, grandchildren[j], atoms.wmState, atoms.wmState, 0, 2));
    }
  }
  std::vector<xcb_window_t> clients;
  for (std::size_t k = 0; k < candidates.size(); ++k) {
    xcb_window_t client = candidates[k].frame;
    if (!inner[k].empty()) {
      const xcb_window_t* grandchildren = xcb_query_tree_children(candidates[k].subtree.get());
      bool found = false;
      for (std::size_t j = 0; j < inner[k].size(); ++j) {
        auto state = readProperty(c, inner[k][j]);
        if (!found && state && state->type == atoms.wmState) {
          client = grandchildren[j];
          found = true;
        }
      }
    }
    clients.push_back(client);
  }
  return clients;
}

}  // namespace

namespace {

// The current size of `root`: the setup's figures are the size at connection time, and RandR may
// have changed it since.
std::pair<std::int32_t, std::int32_t> rootSize(xcb_connection_t* c,
                                               xcb_get_geometry_cookie_t cookie,
                                               const xcb_screen_t& screen) {
  if (auto geometry = readReply(c, xcb_get_geometry_reply, cookie)) {
    return {geometry->width, geometry->height};
  }
  return {screen.width_in_pixels, screen.height_in_pixels};
}

// The RandR monitors, each cut to the part on the screen; a monitor with nothing on the screen is
// left out. Ids come from the monitors' names: the name atoms' numbers change when the server
// resets.
std::vector<Monitor> randrMonitors(const Connection& connection) {
  xcb_connection_t* c = connection.get();
  const auto monitorsCookie = xcb_randr_get_monitors(c, connection.root(), 1);
  const auto sizeCookie = xcb_get_geometry(c, connection.root());
  auto reply = readReply(c, xcb_randr_get_monitors_reply, monitorsCookie);
  const auto [screenWidth, screenHeight] = rootSize(c, sizeCookie, *connection.screen());
  if (!reply) return {};
  std::vector<Monitor> monitors;
  std::vector<xcb_get_atom_name_cookie_t> names;
  for (auto it = xcb_randr_get_monitors_monitors_iterator(reply.get()); it.rem > 0;
       xcb_randr_monitor_info_next(&it)) {
    const xcb_randr_monitor_info_t& m = *it.data;
    const auto part = base::clipTo({m.x, m.y, m.width, m.height}, screenWidth, screenHeight);
    if (!part) continue;
    monitors.push_back({m.name, connection.root(), part->x, part->y, part->width, part->height});
    names.push_back(xcb_get_atom_name(c, m.name));
  }
  for (std::size_t i = 0; i < monitors.size(); ++i) {
    if (auto name = readReply(c, xcb_get_atom_name_reply, names[i])) {
      monitors[i].id = base::nameHash(
          std::string_view(xcb_get_atom_name_name(name.get()),
                           static_cast<std::size_t>(xcb_get_atom_name_name_length(name.get()))));
    }
  }
  return monitors;
}

}  // namespace

std::vector<Monitor> queryMonitors(const Connection& connection, const Extensions& extensions) {
  xcb_connection_t* c = connection.get();
  // A screen whose pixels the program cannot read (an 8-bit one, whose pixels are colormap
  // entries) has no displays.
  const auto readable = [c](const xcb_screen_t& screen) {
    return PixelFormat::readable(c, screen, screen.root_visual, screen.root_depth);
  };
  if (extensions.randrMonitors && readable(*connection.screen())) {
    auto monitors = randrMonitors(connection);
    if (!monitors.empty()) return monitors;
  }
  std::vector<Monitor> monitors;
  for (auto it = xcb_setup_roots_iterator(xcb_get_setup(c)); it.rem > 0; xcb_screen_next(&it)) {
    if (!readable(*it.data)) continue;
    const auto [width, height] = rootSize(c, xcb_get_geometry(c, it.data->root), *it.data);
    monitors.push_back({it.data->root, it.data->root, 0, 0, width, height});
  }
  return monitors;
}

namespace {

WindowCookies askWindow(xcb_connection_t* c, xcb_window_t root, const Atoms& atoms, bool res,
                        xcb_window_t w) {
  WindowCookies k;
  k.attributes = xcb_get_window_attributes(c, w);
  k.geometry = xcb_get_geometry(c, w);
  k.position = xcb_translate_coordinates(c, w, root, 0, 0);
  k.netWmName = askProperty(c, w, atoms.netWmName);
  k.wmName = askProperty(c, w, XCB_ATOM_WM_NAME);
  k.wmClass = askProperty(c, w, XCB_ATOM_WM_CLASS);
  k.type = askProperty(c, w, atoms.netWmWindowType);
  k.state = askProperty(c, w, atoms.netWmState);
  k.desktop = askProperty(c, w, atoms.netWmDesktop);
  k.wmState = xcb_get_property(c, 0, w, atoms.wmState, atoms.wmState, 0, 2);
  k.owner = askOwner(c, w, atoms.netWmPid, res);
  return k;
}

// True when a window that is `viewable` shows on screen: not minimised, and on the current
// desktop (or on every desktop).
bool onScreen(const Atoms& atoms, bool viewable, const std::vector<std::uint32_t>& states,
              std::optional<std::uint32_t> desktop, std::optional<std::uint32_t> wmState,
              std::uint32_t currentDesktop) {
  const bool hidden =
      std::find(states.begin(), states.end(), atoms.netWmStateHidden) != states.end();
  const bool sticky =
      std::find(states.begin(), states.end(), atoms.netWmStateSticky) != states.end();
  if (!viewable || hidden || wmState == kIconicState) return false;
  return currentDesktop == kAllDesktops || !desktop || *desktop == kAllDesktops ||
         *desktop == currentDesktop || sticky;
}

// Reads every answer about `w`, also of a window that is left out, so that none stays queued.
// Nothing for a window the rule leaves out, or one destroyed during the walk.
std::optional<Listed> readWindow(xcb_connection_t* c, const Atoms& atoms, const WindowCookies& k,
                                 xcb_window_t w, const ListingRule& rule,
                                 CompoundTextDecoder& compound) {
  auto attributes = readReply(c, xcb_get_window_attributes_reply, k.attributes);
  auto geometry = readReply(c, xcb_get_geometry_reply, k.geometry);
  auto position = readReply(c, xcb_translate_coordinates_reply, k.position);
  auto netWmName = readProperty(c, k.netWmName);
  auto wmName = readProperty(c, k.wmName);
  auto wmClass = readProperty(c, k.wmClass);
  const auto types = longsOf(readProperty(c, k.type));
  const auto states = longsOf(readProperty(c, k.state));
  const auto desktop = firstLong(readProperty(c, k.desktop));
  const auto wmState = firstLong(readProperty(c, k.wmState));
  const std::optional<pid_t> pid = readOwner(c, k.owner);

  if (!attributes || !geometry || !position) return std::nullopt;
  if (attributes->override_redirect != 0) return std::nullopt;
  // A window whose pixels the program cannot read (of an 8-bit visual) cannot be captured.
  if (!PixelFormat::readable(c, *rule.screen, attributes->visual, geometry->depth)) {
    return std::nullopt;
  }
  const std::int64_t layer = layerOf(atoms, types, states);
  if (rule.excludingDesktopWindows && layer == kLayerDesktop) return std::nullopt;
  if (rule.onScreenWindowsOnly && !onScreen(atoms, attributes->map_state == XCB_MAP_STATE_VIEWABLE,
                                            states, desktop, wmState, rule.currentDesktop)) {
    return std::nullopt;
  }
  Listed listed;
  listed.window.windowID = w;
  listed.window.title = titleOf(atoms, netWmName, wmName, compound);
  listed.window.frame = {static_cast<double>(position->dst_x), static_cast<double>(position->dst_y),
                         static_cast<double>(geometry->width),
                         static_cast<double>(geometry->height)};
  listed.window.windowLayer = layer;
  listed.pid = pid;
  listed.className = classOf(wmClass);
  return listed;
}

}  // namespace

ShareableContent queryContent(const Connection& connection, const Extensions& extensions,
                              const Atoms& atoms, bool excludingDesktopWindows,
                              bool onScreenWindowsOnly) {
  xcb_connection_t* c = connection.get();
  const xcb_window_t root = connection.root();
  ShareableContent content;
  for (const Monitor& m : queryMonitors(connection, extensions)) {
    content.displays.push_back({m.id, m.width, m.height});
  }

  std::optional<Stacking> managed = ewmhStacking(c, root, atoms);
  Stacking stacking = managed ? std::move(*managed) : Stacking{treeClients(c, root, atoms), {}};
  std::vector<xcb_window_t>& clients = stacking.clients;
  const ListingRule rule{excludingDesktopWindows, onScreenWindowsOnly,
                         stacking.currentDesktop.value_or(kAllDesktops), connection.screen()};
  std::reverse(clients.begin(), clients.end());  // topmost first

  std::vector<WindowCookies> cookies;
  cookies.reserve(clients.size());
  for (const xcb_window_t w : clients) {
    cookies.push_back(askWindow(c, root, atoms, extensions.res, w));
  }
  std::unordered_set<pid_t> seen;
  CompoundTextDecoder compound;
  for (std::size_t i = 0; i < clients.size(); ++i) {
    std::optional<Listed> listed = readWindow(c, atoms, cookies[i], clients[i], rule, compound);
    if (!listed) continue;
    if (listed->pid) {
      std::string name = listed->className;
      if (name.empty()) name = processName(*listed->pid);
      RunningApplication application{static_cast<std::int32_t>(*listed->pid), name};
      if (seen.insert(*listed->pid).second) content.applications.push_back(application);
      listed->window.owningApplication = std::move(application);
    }
    content.windows.push_back(std::move(listed->window));
  }
  return content;
}

}  // namespace sharecap::platform::x11
