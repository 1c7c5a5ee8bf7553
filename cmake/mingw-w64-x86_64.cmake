# Cross build for Windows x86-64 with Debian's mingw-w64 (POSIX thread model, so std::thread works), run
# under Wine. Usage:
#   cmake -G Ninja -B build/windows -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64-x86_64.cmake ...
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(mingw_triplet x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${mingw_triplet}-gcc-posix)
set(CMAKE_CXX_COMPILER ${mingw_triplet}-g++-posix)
set(CMAKE_RC_COMPILER ${mingw_triplet}-windres)

# Look for libraries and headers only in the mingw sysroot: the host's /usr/include would shadow the
# Windows headers. Programs (python3, the generators) are host tools.
set(CMAKE_FIND_ROOT_PATH /usr/${mingw_triplet})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# pkg-config must not answer with the host's packages (ICU, say): only .pc files of the sysroot count.
set(ENV{PKG_CONFIG_LIBDIR} "/usr/${mingw_triplet}/lib/pkgconfig")
set(ENV{PKG_CONFIG_PATH} "")

# One self-contained .exe each: libgcc, libstdc++ and winpthread linked in, so Wine needs no mingw DLLs.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")

# ctest and gtest_discover_tests start the .exe files through Wine, by way of a launcher that names the
# exit status of a failed run (a Wine that ends before the program prints anything would otherwise fail
# a test without a word).
if(NOT DEFINED CMAKE_CROSSCOMPILING_EMULATOR)
  get_filename_component(wine_run "${CMAKE_CURRENT_LIST_DIR}/../scripts/wine-run.sh" ABSOLUTE)
  set(CMAKE_CROSSCOMPILING_EMULATOR "${wine_run}")
endif()

# List the tests inside each gtest program when ctest runs rather than after each link, so building needs
# no Wine, and discovery runs in the Wine environment that the test run prepares (scripts/wine-env.sh).
set(CMAKE_GTEST_DISCOVER_TESTS_DISCOVERY_MODE PRE_TEST)

# The packages that the project asks find_package for and that Debian ships only for the host: small
# configs in cmake/cross build or expose them for the cross build (see the files there).
# <Package>_DIR is honoured as given, outside CMAKE_FIND_ROOT_PATH.
set(GTest_DIR "${CMAKE_CURRENT_LIST_DIR}/cross" CACHE PATH "GoogleTest built from source for the cross build")
set(nlohmann_json_DIR "${CMAKE_CURRENT_LIST_DIR}/cross"
    CACHE PATH "nlohmann/json headers exposed on their own for the cross build")
