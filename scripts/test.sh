#!/usr/bin/env bash
# Builds and runs the whole self-test suite: the debug build (warnings as errors), the AddressSanitizer+UBSan
# and ThreadSanitizer builds, then the Windows cross build under Wine. Tests labelled "slow" run in the debug
# build only.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh

jobs=$(nproc)
run_preset() {
    local preset=$1
    shift
    echo "=== $preset ==="
    cmake --preset "$preset" >/dev/null
    cmake --build --preset "$preset" -j "$jobs"
    ctest --preset "$preset" -j "$jobs" "$@"
}

run_preset debug
run_preset asan -LE slow
run_preset tsan -LE slow

# The Windows x86-64 build, cross-compiled with mingw-w64, its self-tests and relay_duel.exe against vesk.exe
# under Wine. As for the sanitizer builds, the long rounds labelled "slow" run in the debug build only; their
# short rounds run here too.
scripts/test-windows.sh -LE slow
