#pragma once

#include <cstdint>
#include <string>

#include "platform/error.h"

namespace sharecap::platform::portal {

// The error domain of every error of this backend.
inline constexpr const char* kErrorDomain = "sharecap.portal";

enum class PortalErrorCode : std::int64_t {
  noCompositor = 1,    // WAYLAND_DISPLAY cannot be reached
  noPortal = 2,        // no desktop portal, or one without screen casting
  portalFailed = 3,    // the portal refused or broke off a request for a reason other than the user
  sessionEnded = 4,    // the share was ended from the desktop, or the compositor went away
  pipewireFailed = 5,  // the PipeWire stream could not be set up or broke
  notSupported = 6,    // a kind of capture that this backend does not offer
  userDeclined = 7,    // the user cancelled the dialog or the portal denied access
  displayGone = 8,     // the captured output went away (turned off or unplugged)
};

inline Error portalError(PortalErrorCode code, std::string description) {
  return Error{kErrorDomain, static_cast<std::int64_t>(code), std::move(description)};
}

// The user cancelled the portal's dialog or the portal denied access.
inline Error permissionRefused() {
  return Error{kErrorDomain, static_cast<std::int64_t>(PortalErrorCode::userDeclined),
               "the user declined to share the screen", ErrorKind::permissionRefused};
}

}  // namespace sharecap::platform::portal
