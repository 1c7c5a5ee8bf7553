#!/usr/bin/env bash
# Cross-builds the Windows x86-64 programs with mingw-w64 into build/windows and runs the self-tests under
# Wine. Extra arguments go to ctest (for example -R Win32Process or -L platform).
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh --windows

build=build/windows
# shellcheck source=scripts/wine-env.sh
source scripts/wine-env.sh

cmake -G Ninja -B "$build" \
    -DCMAKE_TOOLCHAIN_FILE="$PWD/cmake/mingw-w64-x86_64.cmake" \
    -DCMAKE_BUILD_TYPE=Debug \
    -DRELAY_DUEL_WERROR=ON \
    -DRELAY_DUEL_BENCHMARKS=OFF >/dev/null
# Two jobs at most: each gtest_discover_tests step also starts a Wine process.
cmake --build "$build" -j 2
# Every test process pays Wine's start-up; two at a time keeps the machine responsive.
ctest --test-dir "$build" --output-on-failure --no-tests=error -j 2 "$@"
