#!/usr/bin/env bash
# Builds and runs the whole self-test suite: the debug build (warnings as errors), the same built by Clang 16,
# the AddressSanitizer+UBSan and ThreadSanitizer builds, then the Windows cross build under Wine, by GCC and
# by Clang 16. Tests labelled "slow" run in the debug build only. The Clang builds run the self-tests of the
# libraries (labels base, text, harness, platform): the builds themselves are their main check, and the
# product-level tests (case, vesk) run in every GCC build, the sanitizer builds and Wine included, which keeps
# the whole suite within its half hour on a two-core machine. Each stage says how long it took.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh --tests

jobs=$(nproc)
libraries='base|text|harness|platform'
run_preset() {
    local preset=$1 started=$SECONDS
    shift
    echo "=== $preset ==="
    cmake --preset "$preset" >/dev/null
    cmake --build --preset "$preset" -j "$jobs"
    ctest --preset "$preset" -j "$jobs" "$@"
    echo "=== $preset took $((SECONDS - started)) s"
}

run_preset debug
# The second compiler front end (warnings as errors too): code that only GCC accepts stops here.
run_preset clang -LE slow -L "$libraries"
run_preset asan -LE slow
run_preset tsan -LE slow

# The Windows x86-64 build, cross-compiled with mingw-w64, its self-tests and relay_duel.exe against vesk.exe
# under Wine. As for the sanitizer builds, the long rounds labelled "slow" run in the debug build only; their
# short rounds run here too.
started=$SECONDS
scripts/test-windows.sh -LE slow
echo "=== windows took $((SECONDS - started)) s"
# The same Windows build compiled by Clang 16 against the same mingw-w64 runtime, and run: Clang's code calls
# into GCC's libstdc++ and unwinds through GCC's libgcc, which a build alone does not show to work; the
# libraries' tests throw and catch across both.
started=$SECONDS
scripts/test-windows.sh --clang -LE slow -L "$libraries"
echo "=== windows-clang took $((SECONDS - started)) s"
