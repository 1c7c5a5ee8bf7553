#!/usr/bin/env bash
# Cross-builds the Windows x86-64 programs with mingw-w64 (the `windows` presets, into build/windows) and
# runs the self-tests under Wine. Works from a clean clone on a stock Debian machine when run as root, which
# lets install-deps.sh add the cross compiler, Wine and the GoogleTest sources. Extra arguments go to ctest
# (for example -R Win32Process or -L case).
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh --windows

# shellcheck source=scripts/wine-env.sh
source scripts/wine-env.sh

cmake --preset windows >/dev/null
cmake --build --preset windows -j 2
# Every test process pays Wine's start-up; two at a time keeps a two-core machine responsive.
ctest --preset windows -j2 "$@"
