# Tests of the Windows build: GoogleTest from Debian's googletest source package, built by this
# build with the cross compiler, and every test program run under Wine.
set(KELVO_GTEST_SOURCE "/usr/src/googletest" CACHE PATH "GoogleTest sources to build for the target")
if(NOT EXISTS "${KELVO_GTEST_SOURCE}/CMakeLists.txt")
  message(FATAL_ERROR "GoogleTest sources not found in ${KELVO_GTEST_SOURCE} (Debian package googletest)")
endif()
set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
set(BUILD_GMOCK OFF CACHE BOOL "" FORCE)
add_subdirectory(${KELVO_GTEST_SOURCE} ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL SYSTEM)

# Test programs (and test discovery) run through scripts/wine-run.sh with a private Wine prefix in
# the build tree. Discovery waits for the test run, so building needs no Wine.
if(CMAKE_CROSSCOMPILING AND NOT CMAKE_CROSSCOMPILING_EMULATOR)
  set(KELVO_WINEPREFIX "${CMAKE_BINARY_DIR}/wineprefix" CACHE PATH "Wine prefix the tests run in")
  set(CMAKE_CROSSCOMPILING_EMULATOR "${PROJECT_SOURCE_DIR}/scripts/wine-run.sh;${KELVO_WINEPREFIX}")
endif()
set(KELVO_GTEST_DISCOVERY DISCOVERY_MODE PRE_TEST)
