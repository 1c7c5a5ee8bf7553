# GoogleTest for the cross build: Debian ships it for Windows only as source (/usr/src/googletest), so the
# first find_package(GTest) builds it here, once per build tree, and the targets GTest::gtest,
# GTest::gtest_main, GTest::gmock and GTest::gmock_main come from googletest's own CMakeLists.
if(NOT TARGET GTest::gtest)
  set(googletest_source /usr/src/googletest)
  if(NOT EXISTS "${googletest_source}/CMakeLists.txt")
    set(GTest_FOUND FALSE)
    set(GTest_NOT_FOUND_MESSAGE
        "the GoogleTest sources are missing from ${googletest_source}: install the Debian package googletest")
    return()
  endif()
  set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
  set(BUILD_GMOCK ON CACHE BOOL "" FORCE)
  # Only what a test links gets built.
  add_subdirectory("${googletest_source}" "${CMAKE_BINARY_DIR}/_deps/googletest" EXCLUDE_FROM_ALL)
endif()
set(GTest_VERSION 1.12.1)
