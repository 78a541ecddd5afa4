// What GoogleTest reads of this header on an Apple target, for the syntax-only build of the
// backend and its tests for a macOS target (tests/platform/mac): a Mac, not a phone.
#pragma once
#define TARGET_OS_OSX 1
#define TARGET_OS_IPHONE 0
