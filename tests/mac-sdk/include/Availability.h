// The test SDK's Availability: the macOS versions that its declarations name, and the newest of
// them, which the test SDK stands for (an SDK of macOS 15). Sources test
// __MAC_OS_X_VERSION_MAX_ALLOWED to know which SDK they are built against.
#pragma once

#define __MAC_12_3 120300
#define __MAC_13_0 130000
#define __MAC_15_0 150000
#define __MAC_OS_X_VERSION_MAX_ALLOWED __MAC_15_0
