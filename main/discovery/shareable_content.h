#pragma once

#include <string_view>

#include "platform/capture_service.h"

namespace sharecap::discovery {

// Asks the service for what can be captured now (desktop windows left out, on-screen windows
// only) and blocks the calling background task until it answers. Never returns a failure: when
// the query fails it prints "PERMISSION_DENIED" (status 3) or "ERROR <description>" (status 2) as
// one line on standard output, hands that status to the main loop (requestExit) and waits there
// for the end.
platform::ShareableContent shareableContent(platform::CaptureService& service);

}  // namespace sharecap::discovery
