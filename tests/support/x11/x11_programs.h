#pragma once

// The X11 programs that tests run, as the build placed them.
namespace sharecap::testing {
inline constexpr const char* kSharecap = SHARECAP_PATH;
inline constexpr const char* kDesktopClient = SHARECAP_X11_DESKTOP_CLIENT_PATH;
}  // namespace sharecap::testing
