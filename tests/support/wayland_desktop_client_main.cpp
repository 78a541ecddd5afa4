// sharecap-wayland-desktop-client [RRGGBB]: a client of a private GNOME Wayland session for tests:
// a fullscreen window of one colour (shared-memory buffers through xdg-shell), and a pointer that
// clicks where it is told, as a user answering a dialog would.
//
// Commands, one per line on standard input; each is answered by one line on standard output
// ("failed REASON" when it could not be done):
//   colour RRGGBB  paint the window in that colour ("ok" once the new picture is drawn)
//   animate        change the colour on every frame, until the next colour command ("ok")
//   picture PPM    show a binary PPM picture at the window's top-left corner ("ok" once drawn)
//   type           over the picture, one dark 8 x 14 glyph 30 times a second, advancing like
//                  text, until the next command ("ok")
//   scroll         scroll the picture up by 4 rows 30 times a second, until the next command
//                  ("ok")
//   click X Y      move the pointer to (X, Y) on the first monitor and press the left button
//   turn-off NAME  turn the monitor of that connector off, as the desktop's settings do, keeping
//                  the others where they are ("ok" once the compositor took the new layout)
//   swap NAME NAME swap the places of the monitors of those two connectors, as the desktop's
//                  settings do ("ok" once the compositor took the new layout)
//   quit           end
// "ready" is printed once the window shows its first colour. The end of standard input ends it.
#include <gio/gio.h>
#include <poll.h>
#include <sys/mman.h>
#include <unistd.h>
#include <wayland-client.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "ppm_picture.h"
#include "xdg-shell-client-protocol.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr std::int32_t kButtonLeft = 272;  // BTN_LEFT of the kernel's input codes
constexpr auto kMotionPeriod = 33ms;       // 30 steps a second
// An answer is given a little after the frame that shows the change, so that the compositor has
// put it on screen.
constexpr auto kAnswerDelay = 100ms;
constexpr std::uint32_t kGlyphColour = 0x202020;
constexpr std::int32_t kGlyphWidth = 8;
constexpr std::int32_t kGlyphHeight = 14;

struct VariantDeleter {
  void operator()(GVariant* v) const { g_variant_unref(v); }
};
using Variant = std::unique_ptr<GVariant, VariantDeleter>;

struct ObjectDeleter {
  void operator()(void* object) const { g_object_unref(object); }
};

// One synchronous call on the session bus; throws with the bus's message when it fails.
Variant call(GDBusConnection* bus, const char* name, const std::string& path, const char* interface,
             const char* method, GVariant* parameters, const char* reply) {
  GError* error = nullptr;
  GVariant* result =
      g_dbus_connection_call_sync(bus, name, path.c_str(), interface, method, parameters,
                                  reply != nullptr ? G_VARIANT_TYPE(reply) : nullptr,
                                  G_DBUS_CALL_FLAGS_NONE, 10000, nullptr, &error);
  if (result == nullptr) {
    std::string message = error != nullptr ? error->message : "the call failed";
    if (error != nullptr) g_error_free(error);
    throw std::runtime_error(message);
  }
  return Variant(result);
}

std::string objectPath(const Variant& reply) {
  const char* path = nullptr;
  g_variant_get(reply.get(), "(&o)", &path);
  return path;
}

// A RemoteDesktop session of the compositor with a screen-cast stream of its monitor, through
// which absolute pointer motions and clicks are injected.
class Pointer {
 public:
  explicit Pointer(GDBusConnection* bus) : bus_(bus) {}

  // A new monitor layout ends the compositor's screen casts, and with them the session that the
  // clicks went through: one that fails is made again once.
  void click(double x, double y) {
    try {
      clickOnce(x, y);
    } catch (const std::runtime_error&) {
      session_.clear();
      clickOnce(x, y);
    }
  }

 private:
  void clickOnce(double x, double y) {
    open();
    const char* name = "org.gnome.Mutter.RemoteDesktop";
    const char* interface = "org.gnome.Mutter.RemoteDesktop.Session";
    call(bus_, name, session_, interface, "NotifyPointerMotionAbsolute",
         g_variant_new("(sdd)", stream_.c_str(), x, y), nullptr);
    std::this_thread::sleep_for(100ms);
    call(bus_, name, session_, interface, "NotifyPointerButton",
         g_variant_new("(ib)", kButtonLeft, TRUE), nullptr);
    std::this_thread::sleep_for(50ms);
    call(bus_, name, session_, interface, "NotifyPointerButton",
         g_variant_new("(ib)", kButtonLeft, FALSE), nullptr);
  }

  void open() {
    if (!session_.empty()) return;
    const char* remote = "org.gnome.Mutter.RemoteDesktop";
    const char* cast = "org.gnome.Mutter.ScreenCast";
    std::string session = objectPath(call(bus_, remote, "/org/gnome/Mutter/RemoteDesktop", remote,
                                          "CreateSession", nullptr, "(o)"));
    const Variant id =
        call(bus_, remote, session, "org.freedesktop.DBus.Properties", "Get",
             g_variant_new("(ss)", "org.gnome.Mutter.RemoteDesktop.Session", "SessionId"), "(v)");
    GVariant* value = nullptr;
    g_variant_get(id.get(), "(v)", &value);
    const Variant sessionId(value);
    GVariantBuilder options;
    g_variant_builder_init(&options, G_VARIANT_TYPE("a{sv}"));
    g_variant_builder_add(&options, "{sv}", "remote-desktop-session-id",
                          g_variant_new_string(g_variant_get_string(sessionId.get(), nullptr)));
    const std::string castSession =
        objectPath(call(bus_, cast, "/org/gnome/Mutter/ScreenCast", cast, "CreateSession",
                        g_variant_new("(a{sv})", &options), "(o)"));
    stream_ = objectPath(call(
        bus_, cast, castSession, "org.gnome.Mutter.ScreenCast.Session", "RecordMonitor",
        g_variant_new("(s@a{sv})", "", g_variant_new_array(G_VARIANT_TYPE("{sv}"), nullptr, 0)),
        "(o)"));
    call(bus_, remote, session, "org.gnome.Mutter.RemoteDesktop.Session", "Start", nullptr,
         nullptr);
    session_ = session;
  }

  GDBusConnection* bus_;
  std::string session_;
  std::string stream_;
};

// The compositor's monitor layout as its DisplayConfig interface tells it: each logical monitor's
// place and its connectors, and each connector's current mode.
struct Layout {
  struct Logical {
    std::int32_t x = 0, y = 0;
    double scale = 1;
    std::uint32_t transform = 0;
    bool primary = false;
    std::vector<std::string> connectors;
  };
  std::uint32_t serial = 0;
  std::map<std::string, std::string> modes;
  std::vector<Logical> logical;
};

constexpr const char* kDisplayConfig = "org.gnome.Mutter.DisplayConfig";
constexpr const char* kDisplayConfigPath = "/org/gnome/Mutter/DisplayConfig";

std::map<std::string, std::string> currentModes(GVariantIter* monitors) {
  std::map<std::string, std::string> current;
  const char* connector = nullptr;
  GVariantIter* modes = nullptr;
  while (g_variant_iter_next(monitors, "((&s&s&s&s)a(siiddada{sv})@a{sv})", &connector, nullptr,
                             nullptr, nullptr, &modes, nullptr)) {
    const char* mode = nullptr;
    GVariantIter* properties = nullptr;
    while (g_variant_iter_next(modes, "(&siiddada{sv})", &mode, nullptr, nullptr, nullptr, nullptr,
                               nullptr, &properties)) {
      gboolean isCurrent = FALSE;
      const char* key = nullptr;
      GVariant* value = nullptr;
      while (g_variant_iter_next(properties, "{&sv}", &key, &value)) {
        if (std::strcmp(key, "is-current") == 0 &&
            g_variant_is_of_type(value, G_VARIANT_TYPE_BOOLEAN)) {
          isCurrent = g_variant_get_boolean(value);
        }
        g_variant_unref(value);
      }
      g_variant_iter_free(properties);
      if (isCurrent) current[connector] = mode;
    }
    g_variant_iter_free(modes);
  }
  return current;
}

Layout readLayout(GDBusConnection* bus) {
  const Variant state = call(bus, kDisplayConfig, kDisplayConfigPath, kDisplayConfig,
                             "GetCurrentState", nullptr, nullptr);
  Layout layout;
  GVariantIter* monitors = nullptr;
  GVariantIter* logical = nullptr;
  g_variant_get(state.get(), "(ua((ssss)a(siiddada{sv})a{sv})a(iiduba(ssss)a{sv})@a{sv})",
                &layout.serial, &monitors, &logical, nullptr);
  layout.modes = currentModes(monitors);
  g_variant_iter_free(monitors);
  Layout::Logical entry;
  gboolean primary = FALSE;
  GVariantIter* monitorIds = nullptr;
  while (g_variant_iter_next(logical, "(iiduba(ssss)@a{sv})", &entry.x, &entry.y, &entry.scale,
                             &entry.transform, &primary, &monitorIds, nullptr)) {
    entry.primary = primary != FALSE;
    entry.connectors.clear();
    const char* connector = nullptr;
    while (g_variant_iter_next(monitorIds, "(&s&s&s&s)", &connector, nullptr, nullptr, nullptr)) {
      entry.connectors.emplace_back(connector);
    }
    g_variant_iter_free(monitorIds);
    layout.logical.push_back(entry);
  }
  g_variant_iter_free(logical);
  return layout;
}

// Applies `layout` for good (method 1, persistent), as GNOME's Settings does.
void applyLayout(GDBusConnection* bus, const Layout& layout) {
  GVariantBuilder logical;
  g_variant_builder_init(&logical, G_VARIANT_TYPE("a(iiduba(ssa{sv}))"));
  for (const Layout::Logical& entry : layout.logical) {
    if (entry.connectors.empty()) continue;
    GVariantBuilder assigned;
    g_variant_builder_init(&assigned, G_VARIANT_TYPE("a(ssa{sv})"));
    for (const std::string& c : entry.connectors) {
      const auto mode = layout.modes.find(c);
      g_variant_builder_add(&assigned, "(ss@a{sv})", c.c_str(),
                            mode != layout.modes.end() ? mode->second.c_str() : "",
                            g_variant_new_array(G_VARIANT_TYPE("{sv}"), nullptr, 0));
    }
    g_variant_builder_add(&logical, "(iiduba(ssa{sv}))", entry.x, entry.y, entry.scale,
                          entry.transform, entry.primary ? TRUE : FALSE, &assigned);
  }
  call(bus, kDisplayConfig, kDisplayConfigPath, kDisplayConfig, "ApplyMonitorsConfig",
       g_variant_new("(uua(iiduba(ssa{sv}))@a{sv})", layout.serial, 1u, &logical,
                     g_variant_new_array(G_VARIANT_TYPE("{sv}"), nullptr, 0)),
       nullptr);
}

// Applies the current layout without `connector`'s logical monitor.
void turnOff(GDBusConnection* bus, const std::string& connector) {
  Layout layout = readLayout(bus);
  for (Layout::Logical& entry : layout.logical) std::erase(entry.connectors, connector);
  applyLayout(bus, layout);
}

// Applies the current layout with the places of the logical monitors of `a` and `b` exchanged.
void swapPlaces(GDBusConnection* bus, const std::string& a, const std::string& b) {
  Layout layout = readLayout(bus);
  const auto holding = [&](const std::string& connector) {
    const auto found = std::find_if(layout.logical.begin(), layout.logical.end(), [&](auto& l) {
      return std::find(l.connectors.begin(), l.connectors.end(), connector) != l.connectors.end();
    });
    if (found == layout.logical.end()) throw std::runtime_error("no monitor " + connector);
    return found;
  };
  const auto first = holding(a);
  const auto second = holding(b);
  std::swap(first->x, second->x);
  std::swap(first->y, second->y);
  applyLayout(bus, layout);
}

// One shared-memory buffer of the window's size, XRGB8888; busy while the compositor holds it.
struct Buffer {
  wl_buffer* buffer = nullptr;
  std::uint32_t* pixels = nullptr;
  std::size_t length = 0;
  std::int32_t width = 0;
  std::int32_t height = 0;
  bool busy = false;

  ~Buffer() {
    if (buffer != nullptr) wl_buffer_destroy(buffer);
    if (pixels != nullptr) munmap(pixels, length);
  }
};

std::unique_ptr<Buffer> makeBuffer(wl_shm* shm, std::int32_t width, std::int32_t height) {
  auto made = std::make_unique<Buffer>();
  const std::int32_t stride = width * 4;
  made->length = static_cast<std::size_t>(stride) * static_cast<std::size_t>(height);
  const int fd = memfd_create("sharecap-test-client", MFD_CLOEXEC);
  if (fd < 0 || ftruncate(fd, static_cast<off_t>(made->length)) != 0) {
    if (fd >= 0) close(fd);
    return nullptr;
  }
  void* mapped = mmap(nullptr, made->length, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  if (mapped == MAP_FAILED) {
    close(fd);
    return nullptr;
  }
  made->pixels = static_cast<std::uint32_t*>(mapped);
  wl_shm_pool* pool = wl_shm_create_pool(shm, fd, static_cast<std::int32_t>(made->length));
  made->buffer = wl_shm_pool_create_buffer(pool, 0, width, height, stride, WL_SHM_FORMAT_XRGB8888);
  wl_shm_pool_destroy(pool);
  close(fd);
  made->width = width;
  made->height = height;
  static const wl_buffer_listener listener = {
      [](void* data, wl_buffer*) { static_cast<Buffer*>(data)->busy = false; }};
  wl_buffer_add_listener(made->buffer, &listener, made.get());
  return made;
}

struct Rect {
  std::int32_t x, y, width, height;
};

class Client {
 public:
  explicit Client(std::uint32_t colour) : colour_(colour) {}
  ~Client();

  bool connect();
  // Runs until standard input ends or "quit"; the exit status.
  int run();

 private:
  void onGlobal(wl_registry* registry, std::uint32_t name, const char* interface,
                std::uint32_t version);
  void onConfigure(std::uint32_t serial);
  void onFrame(std::uint64_t commit);
  void redraw(std::optional<Rect> damage);
  void render(Buffer& buffer) const;
  Buffer* freeBuffer();
  void readCommands();
  void command(const std::string& line);
  void step(Clock::time_point now);
  void answer(const std::string& text);
  void typeGlyph();

  wl_display* display_ = nullptr;
  wl_registry* registry_ = nullptr;
  wl_compositor* compositor_ = nullptr;
  wl_shm* shm_ = nullptr;
  xdg_wm_base* wmBase_ = nullptr;
  wl_surface* surface_ = nullptr;
  xdg_surface* xdgSurface_ = nullptr;
  xdg_toplevel* toplevel_ = nullptr;
  std::unique_ptr<GDBusConnection, ObjectDeleter> bus_;
  std::unique_ptr<Pointer> pointer_;
  std::vector<std::unique_ptr<Buffer>> buffers_;

  std::int32_t width_ = 0, height_ = 0;  // the window's size, once configured
  std::int32_t configuredWidth_ = 0, configuredHeight_ = 0;
  bool configured_ = false;
  std::uint64_t commits_ = 0;
  std::uint64_t awaited_ = 0;  // the commit that an answer waits for
  std::optional<Clock::time_point> answerAt_;
  bool readySent_ = false;
  bool pending_ = false;  // "ok" once the awaited commit is shown
  bool running_ = true;
  std::string input_;

  std::uint32_t colour_;
  bool animating_ = false;
  std::uint32_t frame_ = 0;
  std::optional<sharecap::testing::BgraPicture> picture_;  // shown over the colour, when set
  std::int32_t offset_ = 0;                                // rows the picture is scrolled by
  std::vector<std::pair<std::int32_t, std::int32_t>> glyphs_;
  enum class Motion { none, type, scroll } motion_ = Motion::none;
  Clock::time_point nextStep_{};
};

Client::~Client() {
  buffers_.clear();
  if (toplevel_ != nullptr) xdg_toplevel_destroy(toplevel_);
  if (xdgSurface_ != nullptr) xdg_surface_destroy(xdgSurface_);
  if (surface_ != nullptr) wl_surface_destroy(surface_);
  if (wmBase_ != nullptr) xdg_wm_base_destroy(wmBase_);
  if (shm_ != nullptr) wl_shm_destroy(shm_);
  if (compositor_ != nullptr) wl_compositor_destroy(compositor_);
  if (registry_ != nullptr) wl_registry_destroy(registry_);
  if (display_ != nullptr) wl_display_disconnect(display_);
}

void Client::onGlobal(wl_registry* registry, std::uint32_t name, const char* interface,
                      std::uint32_t version) {
  const std::string which = interface;
  if (which == wl_compositor_interface.name) {
    compositor_ = static_cast<wl_compositor*>(
        wl_registry_bind(registry, name, &wl_compositor_interface, std::min(version, 4u)));
  } else if (which == wl_shm_interface.name) {
    shm_ = static_cast<wl_shm*>(wl_registry_bind(registry, name, &wl_shm_interface, 1));
  } else if (which == xdg_wm_base_interface.name) {
    wmBase_ =
        static_cast<xdg_wm_base*>(wl_registry_bind(registry, name, &xdg_wm_base_interface, 1));
  }
}

bool Client::connect() {
  GError* error = nullptr;
  bus_.reset(g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error));
  if (!bus_) {
    std::fprintf(stderr, "no session bus: %s\n", error != nullptr ? error->message : "");
    if (error != nullptr) g_error_free(error);
    return false;
  }
  pointer_ = std::make_unique<Pointer>(bus_.get());
  display_ = wl_display_connect(nullptr);
  if (display_ == nullptr) return false;
  registry_ = wl_display_get_registry(display_);
  static const wl_registry_listener registryListener = {
      [](void* data, wl_registry* registry, std::uint32_t name, const char* interface,
         std::uint32_t version) {
        static_cast<Client*>(data)->onGlobal(registry, name, interface, version);
      },
      [](void*, wl_registry*, std::uint32_t) {}};
  wl_registry_add_listener(registry_, &registryListener, this);
  wl_display_roundtrip(display_);
  if (compositor_ == nullptr || shm_ == nullptr || wmBase_ == nullptr) return false;
  static const xdg_wm_base_listener wmListener = {
      [](void*, xdg_wm_base* base, std::uint32_t serial) { xdg_wm_base_pong(base, serial); }};
  xdg_wm_base_add_listener(wmBase_, &wmListener, this);
  surface_ = wl_compositor_create_surface(compositor_);
  xdgSurface_ = xdg_wm_base_get_xdg_surface(wmBase_, surface_);
  static const xdg_surface_listener surfaceListener = {
      [](void* data, xdg_surface*, std::uint32_t serial) {
        static_cast<Client*>(data)->onConfigure(serial);
      }};
  xdg_surface_add_listener(xdgSurface_, &surfaceListener, this);
  toplevel_ = xdg_surface_get_toplevel(xdgSurface_);
  // Bound at version 1: only the first two events come.
  static const xdg_toplevel_listener toplevelListener = [] {
    xdg_toplevel_listener listener{};
    listener.configure = [](void* data, xdg_toplevel*, std::int32_t width, std::int32_t height,
                            wl_array*) {
      auto* self = static_cast<Client*>(data);
      self->configuredWidth_ = width;
      self->configuredHeight_ = height;
    };
    listener.close = [](void* data, xdg_toplevel*) {
      static_cast<Client*>(data)->running_ = false;
    };
    return listener;
  }();
  xdg_toplevel_add_listener(toplevel_, &toplevelListener, this);
  xdg_toplevel_set_title(toplevel_, "sharecap test picture");
  xdg_toplevel_set_fullscreen(toplevel_, nullptr);
  wl_surface_commit(surface_);
  return true;
}

void Client::onConfigure(std::uint32_t serial) {
  xdg_surface_ack_configure(xdgSurface_, serial);
  const std::int32_t width = configuredWidth_ > 0 ? configuredWidth_ : 1280;
  const std::int32_t height = configuredHeight_ > 0 ? configuredHeight_ : 720;
  if (configured_ && width == width_ && height == height_) return;
  configured_ = true;
  width_ = width;
  height_ = height;
  redraw(std::nullopt);
}

Buffer* Client::freeBuffer() {
  for (auto& buffer : buffers_) {
    if (!buffer->busy && buffer->width == width_ && buffer->height == height_) return buffer.get();
  }
  // Buffers of an older size go once the compositor has let go of them.
  std::erase_if(buffers_, [&](const std::unique_ptr<Buffer>& b) {
    return !b->busy && (b->width != width_ || b->height != height_);
  });
  auto made = makeBuffer(shm_, width_, height_);
  if (!made) return nullptr;
  buffers_.push_back(std::move(made));
  return buffers_.back().get();
}

void Client::render(Buffer& buffer) const {
  const std::int32_t w = buffer.width;
  const std::int32_t h = buffer.height;
  std::fill(buffer.pixels, buffer.pixels + static_cast<std::size_t>(w) * h, colour_);
  if (!picture_) return;
  const auto* source = reinterpret_cast<const std::uint32_t*>(picture_->pixels->data());
  const std::int32_t columns = std::min(picture_->width, w);
  // Two copies, one below the other, so that the scrolled picture wraps around.
  for (int copy = 0; copy < 2; ++copy) {
    const std::int32_t top = copy * picture_->height - offset_;
    for (std::int32_t row = 0; row < picture_->height; ++row) {
      const std::int32_t y = top + row;
      if (y < 0 || y >= h) continue;
      std::memcpy(buffer.pixels + static_cast<std::size_t>(y) * w,
                  source + static_cast<std::size_t>(row) * picture_->width, columns * 4);
    }
  }
  for (const auto& [gx, gy] : glyphs_) {
    for (std::int32_t y = std::max(gy, 0); y < std::min(gy + kGlyphHeight, h); ++y) {
      const std::int32_t x0 = std::max(gx, 0);
      const std::int32_t x1 = std::min(gx + kGlyphWidth, w);
      if (x1 > x0) {
        std::fill(buffer.pixels + static_cast<std::size_t>(y) * w + x0,
                  buffer.pixels + static_cast<std::size_t>(y) * w + x1, kGlyphColour);
      }
    }
  }
}

// Draws the scene into a free buffer and commits it, with `damage` (the whole window when absent)
// as what changed, and a frame callback that tells when it is shown.
void Client::redraw(std::optional<Rect> damage) {
  if (!configured_) return;
  Buffer* buffer = freeBuffer();
  if (buffer == nullptr) return;
  render(*buffer);
  const Rect area = damage.value_or(Rect{0, 0, width_, height_});
  wl_surface_attach(surface_, buffer->buffer, 0, 0);
  wl_surface_damage_buffer(surface_, area.x, area.y, area.width, area.height);
  buffer->busy = true;
  const std::uint64_t commit = ++commits_;
  struct Frame {
    Client* client;
    std::uint64_t commit;
  };
  static const wl_callback_listener listener = {
      [](void* data, wl_callback* callback, std::uint32_t) {
        auto* frame = static_cast<Frame*>(data);
        wl_callback_destroy(callback);
        frame->client->onFrame(frame->commit);
        delete frame;
      }};
  wl_callback_add_listener(wl_surface_frame(surface_), &listener, new Frame{this, commit});
  wl_surface_commit(surface_);
}

void Client::onFrame(std::uint64_t commit) {
  if (commit >= awaited_ && (!readySent_ || pending_) && !answerAt_) {
    answerAt_ = Clock::now() + kAnswerDelay;
  }
  if (animating_ && commit == commits_) {
    frame_ = (frame_ + 1) % 256;
    colour_ = (frame_ << 16) | ((255 - frame_) << 8) | 128;
    redraw(std::nullopt);
  }
}

void Client::answer(const std::string& text) {
  std::fputs((text + "\n").c_str(), stdout);
  std::fflush(stdout);
}

void Client::typeGlyph() {
  auto [x, y] = glyphs_.empty() ? std::pair<std::int32_t, std::int32_t>{31, 360} : glyphs_.back();
  x += 9;
  if (x > width_ - 60) {
    x = 40;
    y += 18;
  }
  glyphs_.emplace_back(x, y);
  redraw(Rect{x, y, kGlyphWidth, kGlyphHeight});
}

void Client::step(Clock::time_point now) {
  if (answerAt_ && now >= *answerAt_) {
    answerAt_.reset();
    if (!readySent_) {
      readySent_ = true;
      answer("ready");
    }
    if (pending_) {
      pending_ = false;
      answer("ok");
    }
  }
  if (motion_ != Motion::none && picture_ && now >= nextStep_) {
    nextStep_ += kMotionPeriod;
    if (nextStep_ < now) nextStep_ = now + kMotionPeriod;
    if (motion_ == Motion::type) {
      typeGlyph();
    } else {
      offset_ = (offset_ + 4) % picture_->height;
      redraw(Rect{0, 0, std::min(picture_->width, width_), height_});
    }
  }
}

void Client::command(const std::string& line) {
  std::istringstream words(line);
  std::string verb;
  words >> verb;
  if (verb == "colour" || verb == "picture" || verb == "type" || verb == "scroll") {
    motion_ = Motion::none;
  }
  if (verb == "colour") {
    std::string hex;
    words >> hex;
    picture_.reset();
    glyphs_.clear();
    animating_ = false;
    colour_ = static_cast<std::uint32_t>(std::stoul(hex, nullptr, 16));
    pending_ = true;
    answerAt_.reset();  // answered once this picture is shown
    redraw(std::nullopt);
    awaited_ = commits_;
  } else if (verb == "picture") {
    std::string path;
    words >> path;
    auto loaded = sharecap::testing::loadPpmAsBgra(path);
    if (!loaded) throw std::runtime_error("cannot read " + path);
    picture_ = std::move(loaded);
    offset_ = 0;
    glyphs_.clear();
    pending_ = true;
    answerAt_.reset();  // answered once this picture is shown
    redraw(std::nullopt);
    awaited_ = commits_;
  } else if ((verb == "type" || verb == "scroll") && picture_) {
    motion_ = verb == "type" ? Motion::type : Motion::scroll;
    nextStep_ = Clock::now() + kMotionPeriod;
    answer("ok");
  } else if (verb == "animate") {
    animating_ = true;
    redraw(std::nullopt);
    answer("ok");
  } else if (verb == "click") {
    double x = 0, y = 0;
    words >> x >> y;
    pointer_->click(x, y);
    answer("ok");
  } else if (verb == "turn-off") {
    std::string connector;
    words >> connector;
    turnOff(bus_.get(), connector);
    answer("ok");
  } else if (verb == "swap") {
    std::string a, b;
    words >> a >> b;
    swapPlaces(bus_.get(), a, b);
    answer("ok");
  } else if (verb == "quit") {
    running_ = false;
  }
}

void Client::readCommands() {
  char chunk[4096];
  const ssize_t got = read(STDIN_FILENO, chunk, sizeof chunk);
  if (got <= 0) {
    running_ = false;
    return;
  }
  input_.append(chunk, static_cast<std::size_t>(got));
  for (std::size_t end; running_ && (end = input_.find('\n')) != std::string::npos;) {
    const std::string line = input_.substr(0, end);
    input_.erase(0, end + 1);
    try {
      command(line);
    } catch (const std::exception& error) {
      std::string reason = error.what();
      std::replace(reason.begin(), reason.end(), '\n', ' ');
      answer("failed " + reason);
    }
  }
}

int Client::run() {
  while (running_) {
    while (wl_display_prepare_read(display_) != 0) wl_display_dispatch_pending(display_);
    wl_display_flush(display_);
    const auto now = Clock::now();
    std::optional<Clock::time_point> due = answerAt_;
    if (motion_ != Motion::none && picture_ && (!due || nextStep_ < *due)) due = nextStep_;
    const int timeout =
        due ? static_cast<int>(std::max<std::int64_t>(
                  std::chrono::ceil<std::chrono::milliseconds>(*due - now).count(), 0))
            : -1;
    pollfd fds[2] = {{wl_display_get_fd(display_), POLLIN, 0}, {STDIN_FILENO, POLLIN, 0}};
    if (poll(fds, 2, timeout) < 0) {
      wl_display_cancel_read(display_);
      continue;
    }
    if ((fds[0].revents & POLLIN) != 0) {
      if (wl_display_read_events(display_) < 0) return 1;
    } else {
      wl_display_cancel_read(display_);
    }
    if ((fds[0].revents & (POLLERR | POLLHUP)) != 0) return 1;
    if (wl_display_dispatch_pending(display_) < 0) return 1;
    if ((fds[1].revents & (POLLIN | POLLHUP | POLLERR)) != 0) readCommands();
    step(Clock::now());
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::uint32_t colour =
      static_cast<std::uint32_t>(std::stoul(argc > 1 ? argv[1] : "ff0000", nullptr, 16));
  Client client(colour);
  if (!client.connect()) {
    std::fprintf(stderr, "sharecap-wayland-desktop-client: cannot show a window\n");
    return 1;
  }
  return client.run();
}
