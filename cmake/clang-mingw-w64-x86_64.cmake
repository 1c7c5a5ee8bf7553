# Cross build for Windows x86-64 compiled by Clang 16 instead of GCC: the second compiler front end on the
# Windows-only code. Everything but the compilers is the mingw-w64 GCC build's (mingw-w64-x86_64.cmake): the
# same sysroot, C and C++ runtime (Debian's libstdc++ for mingw-w64, POSIX thread model), packages and Wine
# launcher. Usage:
#   cmake -G Ninja -B build/windows-clang -DCMAKE_TOOLCHAIN_FILE=cmake/clang-mingw-w64-x86_64.cmake ...
include("${CMAKE_CURRENT_LIST_DIR}/mingw-w64-x86_64.cmake")

set(CMAKE_C_COMPILER clang-16)
set(CMAKE_CXX_COMPILER clang++-16)
set(CMAKE_C_COMPILER_TARGET ${mingw_triplet})
set(CMAKE_CXX_COMPILER_TARGET ${mingw_triplet})

# Clang looks for libstdc++ and libgcc in lib/gcc/${mingw_triplet}/<version>, but Debian names that folder
# after the thread model (12-posix), which Clang does not read as a version: without help it finds neither
# the C++ headers nor the libraries. Take the folder from the mingw-w64 GCC itself, so both builds use one
# runtime.
set(mingw_gcc ${mingw_triplet}-gcc-posix)
execute_process(COMMAND ${mingw_gcc} -print-libgcc-file-name OUTPUT_VARIABLE mingw_libgcc
                OUTPUT_STRIP_TRAILING_WHITESPACE RESULT_VARIABLE mingw_gcc_result)
get_filename_component(mingw_gcc_dir "${mingw_libgcc}" DIRECTORY)
if(NOT mingw_gcc_result EQUAL 0 OR NOT EXISTS "${mingw_gcc_dir}/include/c++/version")
  message(FATAL_ERROR "no libstdc++ for ${mingw_triplet} found through ${mingw_gcc} (got '${mingw_libgcc}'): "
                      "install the Debian package g++-mingw-w64-x86-64-posix "
                      "(scripts/install-deps.sh --windows)")
endif()
# CMake reads a toolchain file more than once per configure: each reading sets the flags afresh (the linker's
# too, which the GCC file above sets) rather than appending to what the previous one left.
set(libstdcxx_include "${mingw_gcc_dir}/include/c++")
set(CMAKE_CXX_FLAGS_INIT "-stdlib++-isystem ${libstdcxx_include}")
string(APPEND CMAKE_CXX_FLAGS_INIT " -stdlib++-isystem ${libstdcxx_include}/${mingw_triplet}")
string(APPEND CMAKE_CXX_FLAGS_INIT " -stdlib++-isystem ${libstdcxx_include}/backward")
# The ABI of that libstdc++, as GCC for mingw-w64 has it built in and Clang does not:
# - thread_local variables live in emulated TLS (__emutls_v.* symbols), libstdc++'s own among them
#   (std::call_once's), which Clang's native TLS would not link against;
# - type_info comparison is out of line (in libstdc++), not inline, else Clang's inline copy of
#   type_info::operator== clashes with the library's at link time.
set(CMAKE_C_FLAGS_INIT "-femulated-tls")
string(APPEND CMAKE_CXX_FLAGS_INIT " -femulated-tls -D__GXX_TYPEINFO_EQUALITY_INLINE=0")

# LLVM's linker. GNU ld warns on every link of std::thread that the type name Clang emits differs in size
# from libstdc++'s copy (GCC pads it, and marks it same-size), and lld 14, Debian's default ld.lld, cannot
# read the linker directives Clang 16 emits.
find_program(LLD_16 ld.lld-16)
if(NOT LLD_16)
  message(FATAL_ERROR "ld.lld-16 not found: install the Debian package lld-16 "
                      "(scripts/install-deps.sh --windows)")
endif()
# libstdc++'s POSIX thread model needs winpthreads, which GCC links by itself and Clang only with -pthread.
string(APPEND CMAKE_EXE_LINKER_FLAGS_INIT " --ld-path=${LLD_16} -L${mingw_gcc_dir} -pthread")
