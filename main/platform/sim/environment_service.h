#pragma once

#include "platform/capture_service.h"

namespace sharecap::platform::sim {

// The simulated service of sharecap-sim: the demo desktop, or the scenario named by the
// environment variable SHARECAP_SIM_SCENARIO. A scenario that cannot be read or parsed ends the
// process with status 2 after one line on standard error. Made once; never destroyed.
CaptureService& environmentService();

}  // namespace sharecap::platform::sim
