/*
 * Runs each content query as a background task and picks the stream class that fits a filter. The
 * query opens its connection inside the task, so the handler is called from there, once on each
 * path: with an error and no content, or with content and no error.
 */
#include "platform/x11/x11_service.h"

#include "base/dispatch.h"
#include "platform/x11/atoms.h"
#include "platform/x11/connection.h"
#include "platform/x11/content_query.h"
#include "platform/x11/display_stream.h"
#include "platform/x11/extensions.h"
#include "platform/x11/window_stream.h"

namespace sharecap::platform::x11 {

void X11Service::getShareableContent(bool excludingDesktopWindows, bool onScreenWindowsOnly,
                                     ContentHandler handler) {
  base::launchTask([excludingDesktopWindows, onScreenWindowsOnly, handler = std::move(handler)] {
    auto opened = Connection::open();
    if (auto* error = std::get_if<Error>(&opened)) {
      handler(std::nullopt, *error);
      return;
    }
    const Connection& connection = std::get<Connection>(opened);
    const Extensions extensions = probeExtensions(connection.get());
    const Atoms atoms = Atoms::intern(connection.get());
    ShareableContent content =
        queryContent(connection, extensions, atoms, excludingDesktopWindows, onScreenWindowsOnly);
    // Checked only after the whole query, since a connection lost midway can leave the content
    // incomplete; that content is dropped and the loss reported.
    if (connection.broken()) {
      handler(std::nullopt, connection.lostError());
      return;
    }
    handler(std::move(content), std::nullopt);
  });
}

std::shared_ptr<Stream> X11Service::makeStream(const ContentFilter& filter,
                                               const StreamConfiguration& configuration,
                                               StreamDelegate& delegate) {
  if (const auto* display = std::get_if<DisplayFilter>(&filter)) {
    return std::make_shared<DisplayStream>(*display, configuration, delegate);
  }
  // With a third kind of filter this std::get would still compile, but throw
  // std::bad_variant_access.
  return std::make_shared<WindowStream>(std::get<DesktopIndependentWindowFilter>(filter),
                                        configuration, delegate);
}

}  // namespace sharecap::platform::x11
