# The macOS backend (main/platform/mac) is Objective-C++ compiled by clang, while the rest stays
# C++. On macOS it builds against the system's frameworks. Elsewhere it builds, with the tests,
# against the test SDK in tests/mac-sdk when clang, gnustep-base (Foundation), GCC's Objective-C
# runtime and the blocks runtime are installed; the test SDK's programs are then linked by the C++
# compiler, so a sanitizer build has one sanitizer runtime, the C++ compiler's.
# Sets SHARECAP_MAC_BACKEND.
set(SHARECAP_MAC_BACKEND OFF)
if(APPLE)
  enable_language(OBJCXX)
  set(SHARECAP_MAC_BACKEND ON)
  return()
endif()
if(NOT SHARECAP_BUILD_TESTS)
  return()
endif()

if(NOT CMAKE_OBJCXX_COMPILER)
  find_program(SHARECAP_CLANGXX NAMES clang++ clang++-14)
  if(SHARECAP_CLANGXX)
    set(CMAKE_OBJCXX_COMPILER ${SHARECAP_CLANGXX})
  endif()
endif()
file(GLOB _gcc_dirs /usr/lib/gcc/${CMAKE_LIBRARY_ARCHITECTURE}/*)
find_path(SHARECAP_GNUSTEP_INCLUDE Foundation/Foundation.h PATH_SUFFIXES GNUstep)
find_path(SHARECAP_OBJC_INCLUDE objc/objc.h PATHS ${_gcc_dirs} PATH_SUFFIXES include NO_DEFAULT_PATH)
find_path(SHARECAP_BLOCK_INCLUDE Block.h)
find_library(SHARECAP_GNUSTEP_BASE gnustep-base)
find_library(SHARECAP_BLOCKS_RUNTIME BlocksRuntime)
find_library(SHARECAP_OBJC_RUNTIME objc PATHS ${_gcc_dirs} NO_DEFAULT_PATH)
if(NOT CMAKE_OBJCXX_COMPILER OR NOT SHARECAP_GNUSTEP_INCLUDE OR NOT SHARECAP_OBJC_INCLUDE
   OR NOT SHARECAP_BLOCK_INCLUDE OR NOT SHARECAP_GNUSTEP_BASE OR NOT SHARECAP_BLOCKS_RUNTIME
   OR NOT SHARECAP_OBJC_RUNTIME)
  message(STATUS "macOS backend on the test SDK: off (needs clang, gnustep-base, libobjc, BlocksRuntime)")
  return()
endif()
enable_language(OBJCXX)
set(SHARECAP_MAC_BACKEND ON)
message(STATUS "macOS backend on the test SDK: on")

# GCC's Objective-C runtime and gnustep-base, as the Objective-C++ sources see and link them.
# The runtime has no automatic reference counting: the backend counts references by hand on
# every platform. gnustep-base exports blocks functions of its own, so the blocks runtime is
# linked first.
add_library(sharecap_objc_runtime INTERFACE)
target_compile_options(sharecap_objc_runtime INTERFACE
  $<$<COMPILE_LANGUAGE:OBJCXX>:-fobjc-runtime=gcc -fblocks -fobjc-exceptions -fno-objc-arc
                               -fconstant-string-class=NSConstantString>)
target_compile_definitions(sharecap_objc_runtime INTERFACE
  $<$<COMPILE_LANGUAGE:OBJCXX>:GNUSTEP GNUSTEP_BASE_LIBRARY=1 GNU_RUNTIME=1>)
target_include_directories(sharecap_objc_runtime SYSTEM INTERFACE
  $<$<COMPILE_LANGUAGE:OBJCXX>:${SHARECAP_GNUSTEP_INCLUDE}>)
# After clang's own headers, which an -I of GCC's folder would shadow.
target_compile_options(sharecap_objc_runtime INTERFACE
  $<$<COMPILE_LANGUAGE:OBJCXX>:-idirafter ${SHARECAP_OBJC_INCLUDE}>)
target_link_libraries(sharecap_objc_runtime INTERFACE
  ${SHARECAP_BLOCKS_RUNTIME} ${SHARECAP_GNUSTEP_BASE} ${SHARECAP_OBJC_RUNTIME} Threads::Threads)
