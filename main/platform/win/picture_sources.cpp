/*
 * Picks how a monitor or window is captured: Windows.Graphics.Capture first, then desktop
 * duplication for a monitor, then GDI. Only a missing target is an error here; the error of a GPU
 * path is dropped and the next path tried. The choice is made once, as a GPU session lost later is
 * reopened on the same path.
 */
#include "platform/win/picture_sources.h"

#include <algorithm>

#include "platform/win/content_query.h"
#include "platform/win/gdi_sources.h"
#include "platform/win/gpu_frame_source.h"
#include "platform/win/win_error.h"
#include "platform/win/win_handles.h"

namespace sharecap::platform::win {

namespace {

std::variant<Error, OpenedSource> fromGpu(GpuOpened opened, GpuFrameSource::Reopen reopen,
                                          const base::PixelRect& area) {
  if (auto* error = std::get_if<Error>(&opened)) return *error;
  auto source = std::make_unique<GpuFrameSource>(
      std::move(std::get<std::unique_ptr<GpuSession>>(opened)), std::move(reopen), area);
  // Read before the return, where `source` is moved from first and would already be null.
  const bool cursor = source->drawsCursor();
  return OpenedSource{std::move(source), cursor};
}

}  // namespace

std::variant<Error, OpenedSource> openPictureSource(GpuCapture& gpu, bool window, std::uint32_t id,
                                                    bool showsCursor, PicturePath* path) {
  // The monitor rectangle stays empty for a window, so the frames of a window are placed at 0, 0.
  GpuTarget target{window, id, {}};
  if (window) {
    if (!IsWindow(windowHandle(id))) {
      return makeError(ErrorCode::windowGone, "The window is no longer available");
    }
  } else {
    const auto monitors = queryMonitors();
    const auto found = std::find_if(monitors.begin(), monitors.end(),
                                    [id](const Monitor& m) { return m.id == id; });
    if (found == monitors.end()) {
      return makeError(ErrorCode::displayGone, "Display " + std::to_string(id) + " is not there");
    }
    target.monitor = found->rect;
  }
  const auto tell = [path](PicturePath taken) {
    if (path != nullptr) *path = taken;
  };
  // The reopening function holds `gpu` by reference, so `gpu` must outlive the source. It holds
  // `target` by value, with the monitor's place as found now.
  auto capture = fromGpu(
      gpu.openGraphicsCapture(target, showsCursor),
      [&gpu, target, showsCursor] { return gpu.openGraphicsCapture(target, showsCursor); },
      target.monitor);
  if (std::holds_alternative<OpenedSource>(capture)) {
    tell(PicturePath::graphicsCapture);
    return capture;
  }
  if (!window) {
    auto duplication = fromGpu(
        gpu.openDuplication(target), [&gpu, target] { return gpu.openDuplication(target); },
        target.monitor);
    if (std::holds_alternative<OpenedSource>(duplication)) {
      tell(PicturePath::duplication);
      return duplication;
    }
  }
  tell(PicturePath::gdi);
  // The false takes the place of drawsCursor() in fromGpu: the GDI sources draw no cursor.
  if (window) return OpenedSource{std::make_unique<GdiWindowSource>(id), false};
  return OpenedSource{std::make_unique<GdiDisplaySource>(id), false};
}

}  // namespace sharecap::platform::win
