# The build for Windows, cross-built with mingw-w64 by scripts/build-windows.sh (or natively with
# MinGW): sharecap-win-sim.exe, the Windows shell on the simulated service. The programs link
# statically, so that they import only the system's DLLs.
add_link_options(-static)
add_compile_definitions(WIN32_LEAN_AND_MEAN NOMINMAX UNICODE _UNICODE _WIN32_WINNT=0x0A00)
add_subdirectory(main)
if(SHARECAP_BUILD_TESTS)
  # The Windows backend's unit tests and the test window program; they run under wine from the
  # Linux build's tests.
  add_subdirectory(tests/platform/win)
endif()
