/*
 * Lists the compositor's monitors over a Wayland connection of its own, then watches whether a
 * chosen one disappears. The listener callbacks reach their state through the user-data pointer
 * and run only while a round trip or a dispatch handles events. Opening first collects the
 * globals, then requests the xdg-output objects, and copies what the callbacks gathered into a
 * list that stays fixed afterwards. From then on only the removal of the followed global matters,
 * which a later read reports.
 */
#include "platform/portal/wayland_outputs.h"

#include <wayland-client.h>

#include <cstring>
#include <memory>
#include <optional>

#include "base/name_hash.h"
#include "platform/portal/portal_error.h"
#include "xdg-output-unstable-v1-client-protocol.h"

namespace sharecap::platform::portal {

namespace {

struct DisplayDeleter {
  void operator()(wl_display* display) const { wl_display_disconnect(display); }
};
struct RegistryDeleter {
  void operator()(wl_registry* registry) const { wl_registry_destroy(registry); }
};
struct OutputDeleter {
  void operator()(wl_output* output) const { wl_output_destroy(output); }
};
struct ManagerDeleter {
  void operator()(zxdg_output_manager_v1* manager) const {
    zxdg_output_manager_v1_destroy(manager);
  }
};
struct XdgOutputDeleter {
  void operator()(zxdg_output_v1* output) const { zxdg_output_v1_destroy(output); }
};

// What the compositor has told about one wl_output so far.
struct OutputState {
  std::uint32_t global = 0;  // the name of its global in the registry
  std::unique_ptr<wl_output, OutputDeleter> output;
  // Declared after `output`, so it is destroyed first, before the wl_output it was made from.
  std::unique_ptr<zxdg_output_v1, XdgOutputDeleter> xdgOutput;
  Output seen;
  bool hasLogicalSize = false;
};

struct Globals {
  // Held by pointer because each state's address is its listeners' user data: growth of the vector
  // must not move the states.
  std::vector<std::unique_ptr<OutputState>> outputs;
  std::unique_ptr<zxdg_output_manager_v1, ManagerDeleter> manager;
  bool listed = false;  // the first listing is done; outputs that come later are not bound
  std::optional<std::uint32_t> followed;  // the global of the output followed
  bool followedGone = false;
};

// Gives a position even without xdg-output. Where there is one, its logical position is written to
// the same fields and replaces this one.
void onGeometry(void* data, wl_output*, std::int32_t x, std::int32_t y, std::int32_t, std::int32_t,
                std::int32_t, const char*, const char*, std::int32_t) {
  auto* state = static_cast<OutputState*>(data);
  state->seen.logicalX = x;
  state->seen.logicalY = y;
}
void onMode(void* data, wl_output*, std::uint32_t flags, std::int32_t width, std::int32_t height,
            std::int32_t) {
  // A compositor may announce several modes; only the current one gives the output's size.
  if ((flags & WL_OUTPUT_MODE_CURRENT) == 0) return;
  auto* state = static_cast<OutputState*>(data);
  state->seen.width = width;
  state->seen.height = height;
}
// The handlers that do nothing are still needed: libwayland aborts when an event arrives whose
// listener entry is null.
void onDone(void*, wl_output*) {}
void onScale(void*, wl_output*, std::int32_t) {}
// Sent from version 4 on, which is not bound: the name comes through xdg-output.
void onOutputName(void*, wl_output*, const char*) {}
void onOutputDescription(void*, wl_output*, const char*) {}
constexpr wl_output_listener kOutputListener = {onGeometry, onMode,       onDone,
                                                onScale,    onOutputName, onOutputDescription};

void onLogicalPosition(void* data, zxdg_output_v1*, std::int32_t x, std::int32_t y) {
  auto* state = static_cast<OutputState*>(data);
  state->seen.logicalX = x;
  state->seen.logicalY = y;
}
void onLogicalSize(void* data, zxdg_output_v1*, std::int32_t width, std::int32_t height) {
  auto* state = static_cast<OutputState*>(data);
  state->seen.logicalWidth = width;
  state->seen.logicalHeight = height;
  state->hasLogicalSize = true;
}
void onXdgDone(void*, zxdg_output_v1*) {}
void onName(void* data, zxdg_output_v1*, const char* name) {
  // Copied into a string, because the text belongs to the event and is gone after the callback.
  static_cast<OutputState*>(data)->seen.name = name != nullptr ? name : "";
}
void onDescription(void*, zxdg_output_v1*, const char*) {}
constexpr zxdg_output_v1_listener kXdgOutputListener = {onLogicalPosition, onLogicalSize, onXdgDone,
                                                        onName, onDescription};

void onGlobal(void* data, wl_registry* registry, std::uint32_t name, const char* interface,
              std::uint32_t version) {
  auto* globals = static_cast<Globals*>(data);
  if (globals->listed) return;
  if (std::strcmp(interface, wl_output_interface.name) == 0) {
    auto state = std::make_unique<OutputState>();
    state->global = name;
    // Binding above the advertised version is a protocol error, and above 3 would bring events not
    // used here: an advertised 4 is bound as 3, a 2 as 2.
    state->output.reset(static_cast<wl_output*>(
        wl_registry_bind(registry, name, &wl_output_interface, std::min(version, 3u))));
    wl_output_add_listener(state->output.get(), &kOutputListener, state.get());
    globals->outputs.push_back(std::move(state));
  } else if (std::strcmp(interface, zxdg_output_manager_v1_interface.name) == 0 && version >= 2) {
    // Version 2 is the first that tells an output's name.
    globals->manager.reset(static_cast<zxdg_output_manager_v1*>(wl_registry_bind(
        registry, name, &zxdg_output_manager_v1_interface, std::min(version, 3u))));
  }
}
void onGlobalRemove(void* data, wl_registry*, std::uint32_t name) {
  auto* globals = static_cast<Globals*>(data);
  // While nothing is followed the optional is empty and equals no name, so other removals pass
  // unnoticed. Once set, the flag stays set.
  if (globals->followed == name) globals->followedGone = true;
}
constexpr wl_registry_listener kRegistryListener = {onGlobal, onGlobalRemove};

}  // namespace

std::uint32_t outputId(std::string_view name) { return base::nameHash(name); }

struct OutputWatch::Impl {
  // Declared in the order of making; destroyed in reverse, the connection last.
  std::unique_ptr<wl_display, DisplayDeleter> display;
  // Its address is the registry listener's user data. Impl lives on the heap, so handing over the
  // owning pointer leaves that address valid.
  Globals globals;
  std::unique_ptr<wl_registry, RegistryDeleter> registry;
  std::vector<Output> outputs;
  bool broken = false;
};

OutputWatch::OutputWatch(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

// Defined here, where Impl is complete, as the unique_ptr to it requires.
OutputWatch::~OutputWatch() = default;

std::variant<std::unique_ptr<OutputWatch>, Error> OutputWatch::open() {
  auto impl = std::make_unique<Impl>();
  impl->display.reset(wl_display_connect(nullptr));
  if (!impl->display) {
    return portalError(PortalErrorCode::noCompositor,
                       "cannot connect to the Wayland compositor (WAYLAND_DISPLAY)");
  }
  wl_display* display = impl->display.get();
  Globals& globals = impl->globals;
  impl->registry.reset(wl_display_get_registry(display));
  wl_registry_add_listener(impl->registry.get(), &kRegistryListener, &globals);
  if (wl_display_roundtrip(display) < 0) {
    return portalError(PortalErrorCode::noCompositor, "the Wayland compositor did not answer");
  }
  // Set before the next round trip, so that a monitor plugged in meanwhile does not add an entry
  // without an xdg-output.
  globals.listed = true;
  if (globals.manager) {
    // Done only after the whole listing, since the manager's global may be announced after some of
    // the outputs.
    for (auto& state : globals.outputs) {
      state->xdgOutput.reset(
          zxdg_output_manager_v1_get_xdg_output(globals.manager.get(), state->output.get()));
      zxdg_output_v1_add_listener(state->xdgOutput.get(), &kXdgOutputListener, state.get());
    }
  }
  // One round trip delivers the outputs' own events, the next the xdg-output events.
  if (wl_display_roundtrip(display) < 0 || wl_display_roundtrip(display) < 0) {
    return portalError(PortalErrorCode::noCompositor, "the Wayland compositor did not answer");
  }
  // Copies every state in order without skipping any, so index i means the same output in both
  // vectors; follow() relies on that.
  for (std::size_t i = 0; i < globals.outputs.size(); ++i) {
    Output output = globals.outputs[i]->seen;
    // Without xdg-output the mode's size stands in one to one: a 1920x1080 mode gives a logical
    // 1920x1080.
    if (!globals.outputs[i]->hasLogicalSize) {
      output.logicalWidth = static_cast<std::int32_t>(output.width);
      output.logicalHeight = static_cast<std::int32_t>(output.height);
    }
    // An output without a name is known by its position.
    std::string key = output.name;
    // The third output, if nameless, gets the key "#3".
    if (key.empty()) key.append(1, '#').append(std::to_string(i + 1));
    output.displayID = outputId(key);
    impl->outputs.push_back(std::move(output));
  }
  return std::unique_ptr<OutputWatch>(new OutputWatch(std::move(impl)));
}

const std::vector<Output>& OutputWatch::outputs() const { return impl_->outputs; }

// Turns the display id back into the registry name that removals carry. An unknown id leaves the
// followed output as it was.
void OutputWatch::follow(std::uint32_t displayId) {
  for (std::size_t i = 0; i < impl_->outputs.size(); ++i) {
    if (impl_->outputs[i].displayID == displayId) {
      impl_->globals.followed = impl_->globals.outputs[i]->global;
    }
  }
}

// The descriptor still belongs to the wl_display, so the caller may wait on it but must not close
// it.
int OutputWatch::descriptor() const { return wl_display_get_fd(impl_->display.get()); }

bool OutputWatch::connected() const { return !impl_->broken; }

bool OutputWatch::read() {
  wl_display* display = impl_->display.get();
  // A Wayland connection error is permanent, so a broken display is not dispatched again. Call
  // this only when the descriptor is readable, since the dispatch otherwise blocks until events
  // come.
  if (!impl_->broken) {
    // The descriptor is readable: this reads without waiting.
    impl_->broken = wl_display_dispatch(display) < 0;
    if (!impl_->broken) wl_display_flush(display);
  }
  return !impl_->globals.followedGone;
}

std::variant<std::vector<Output>, Error> listOutputs() {
  auto watch = OutputWatch::open();
  if (auto* error = std::get_if<Error>(&watch)) return *error;
  // The list is copied out before `watch` goes and closes the connection.
  return std::get<std::unique_ptr<OutputWatch>>(watch)->outputs();
}

}  // namespace sharecap::platform::portal
