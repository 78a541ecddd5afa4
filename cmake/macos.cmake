# The build on macOS: sharecap on ScreenCaptureKit (main/platform/mac, linked with the system's
# frameworks), sharecap-sim and sharecap-dump, and the core's unit tests (label unit). Its
# libraries come from Homebrew: jpeg-turbo, nlohmann-json, googletest, pkg-config.
add_subdirectory(main)
add_library(sharecap_frame_parser STATIC tools/frame_parser.cpp)
target_include_directories(sharecap_frame_parser PUBLIC ${PROJECT_SOURCE_DIR}/tools)
add_executable(sharecap-dump tools/sharecap_dump.cpp)
target_link_libraries(sharecap-dump PRIVATE sharecap_frame_parser)

if(SHARECAP_BUILD_TESTS)
  enable_testing()
  find_package(GTest REQUIRED)
  include(GoogleTest)
  add_library(sharecap_test_support STATIC tests/support/child_process.cpp
                                           tests/support/captured_stdout.cpp)
  target_include_directories(sharecap_test_support PUBLIC tests/support)
  target_link_libraries(sharecap_test_support PUBLIC sharecap_frame_parser GTest::gtest Threads::Threads)
  target_compile_definitions(sharecap_test_support PUBLIC
    SHARECAP_SIM_PATH="$<TARGET_FILE:sharecap-sim>" SHARECAP_DUMP_PATH="$<TARGET_FILE:sharecap-dump>")
  set(_unit shell/command_line_test.cpp shell/frame_channel_test.cpp discovery/listing_test.cpp
            capture/stream_settings_test.cpp capture/audio_frames_test.cpp
            platform/error_test.cpp platform/sim/scenario_test.cpp)
  list(TRANSFORM _unit PREPEND ${PROJECT_SOURCE_DIR}/tests/)
  add_executable(macos_unit_test ${_unit})
  target_link_libraries(macos_unit_test PRIVATE sharecap_shell sharecap_discovery sharecap_capture
    sharecap_platform_sim_core nlohmann_json::nlohmann_json sharecap_test_support GTest::gtest_main)
  gtest_discover_tests(macos_unit_test PROPERTIES LABELS unit DISCOVERY_TIMEOUT 60)

  # The system SDK's values that the backend relies on (label mac), the same test as on Linux,
  # where it checks the test SDK.
  add_executable(mac_sdk_values_test tests/platform/mac/sdk_values_test.mm)
  target_compile_options(mac_sdk_values_test PRIVATE -fno-objc-arc)
  target_link_libraries(mac_sdk_values_test PRIVATE sharecap_platform_mac GTest::gtest_main)
  set_target_properties(mac_sdk_values_test PROPERTIES LINKER_LANGUAGE CXX)
  gtest_discover_tests(mac_sdk_values_test PROPERTIES LABELS mac DISCOVERY_TIMEOUT 60)
endif()
