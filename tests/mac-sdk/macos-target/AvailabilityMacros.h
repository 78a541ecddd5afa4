// What GoogleTest reads of this header on an Apple target, for the syntax-only build of the
// backend and its tests for a macOS target (tests/platform/mac): nothing beyond the test SDK's
// versions.
#pragma once
#include <Availability.h>
