#!/usr/bin/env bash
# Cross-builds the Windows x86-64 programs with mingw-w64 and runs the self-tests under Wine, showing the
# output of every test that fails. Works from a clean clone on a stock Debian machine when run as root,
# which lets install-deps.sh add the cross compiler, Wine and the GoogleTest sources.
# Usage: scripts/test-windows.sh [--release | --clang] [ctest arguments...]
#   --release: the optimised, stripped build (preset windows-release, build/windows-release) instead of the
#              debug one (preset windows, build/windows)
#   --clang:   the debug build compiled by Clang 16 (preset windows-clang, build/windows-clang)
#   further arguments go to ctest (for example -R Win32Process or -L case)
set -euo pipefail
cd "$(dirname "$0")/.."
preset=windows
case "${1:-}" in
--release) preset=windows-release; shift ;;
--clang) preset=windows-clang; shift ;;
esac
scripts/install-deps.sh --windows

# shellcheck source=scripts/wine-env.sh
source scripts/wine-env.sh

cmake --preset "$preset" >/dev/null
cmake --build --preset "$preset" -j 2
# Every test process pays Wine's start-up; two at a time keeps a two-core machine responsive.
ctest --preset "$preset" --output-on-failure -j2 "$@"
