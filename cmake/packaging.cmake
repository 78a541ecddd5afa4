# The Debian package: `cpack -G DEB` in a Release build folder makes sharecap_VERSION_ARCH.deb of
# what `cmake --install` installs, under /usr, with the binaries stripped. Its Depends are worked
# out from the binaries by dpkg-shlibdeps, so they name only the run-time libraries they link.
set(SHARECAP_MAINTAINER "The sharecap developers <sharecap@users.noreply.github.com>"
    CACHE STRING "The package's maintainer, a name and an address")

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME sharecap)
set(CPACK_PACKAGE_VENDOR "The sharecap developers")
set(CPACK_PACKAGE_CONTACT "${SHARECAP_MAINTAINER}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "screen-capture helper for a parent application")
# Lines of at most 80 columns, as Debian's descriptions have them.
string(CONCAT CPACK_PACKAGE_DESCRIPTION
    "sharecap is started by a screen-sharing or recording application as a child\n"
    "process, and talks to it only through its command line, its standard streams\n"
    "and its exit status. 'sharecap list' prints the displays and windows that can\n"
    "be captured as JSON, and 'sharecap capture' streams one of them as JPEG\n"
    "pictures, with the system's sound as PCM, on standard output, leaving the\n"
    "parent's own windows and sound out. It captures X11 desktops, Wayland desktops\n"
    "through the desktop portal and PipeWire, and the sound of PulseAudio or\n"
    "PipeWire's pulse server.")
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION video)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_HOMEPAGE "${PROJECT_HOMEPAGE_URL}")
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# Files below /usr/share/doc and /usr/share/man as Debian has them (the staging script).
set(CPACK_PRE_BUILD_SCRIPTS ${CMAKE_CURRENT_LIST_DIR}/debian_staging.cmake)
set(CPACK_SHARECAP_CHANGELOG ${PROJECT_SOURCE_DIR}/CHANGELOG.md)
include(CPack)
