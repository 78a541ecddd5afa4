/*
 * Answers content queries on a task of their own and makes a WinStream for a display or a window.
 * The picture source is not opened here: each stream gets a function that opens it later, on the
 * stream's thread.
 */
#include "platform/win/win_service.h"

#include "base/dispatch.h"
#include "platform/win/content_query.h"
#include "platform/win/picture_sources.h"
#include "platform/win/win_stream.h"

namespace sharecap::platform::win {

WinService::WinService(GpuCapture& gpu) : gpu_(gpu) { usePhysicalPixels(); }

void WinService::getShareableContent(bool excludingDesktopWindows, bool, ContentHandler handler) {
  // Only windows on screen are ever listed: minimised and cloaked ones are left out.
  base::launchTask([excludingDesktopWindows, handler = std::move(handler)] {
    handler(queryContent(excludingDesktopWindows), std::nullopt);
  });
}

std::shared_ptr<Stream> WinService::makeStream(const ContentFilter& filter,
                                               const StreamConfiguration& configuration,
                                               StreamDelegate& delegate) {
  // The openers run after this call has returned, so they capture this pointer and copies of the
  // id and the cursor flag, not the filter or the configuration.
  GpuCapture* gpu = &gpu_;
  const bool cursor = configuration.showsCursor;
  if (const auto* display = std::get_if<DisplayFilter>(&filter)) {
    const std::uint32_t id = display->display.displayID;
    return std::make_shared<WinStream>(
        [gpu, id, cursor] { return openPictureSource(*gpu, false, id, cursor); },
        WindowRule::of(*display), configuration, delegate);
  }
  // Whatever is not a display must be a window filter, or std::get throws. A window's stream has
  // no window rule.
  const std::uint32_t id = std::get<DesktopIndependentWindowFilter>(filter).window.windowID;
  return std::make_shared<WinStream>(
      [gpu, id, cursor] { return openPictureSource(*gpu, true, id, cursor); }, std::nullopt,
      configuration, delegate);
}

}  // namespace sharecap::platform::win
