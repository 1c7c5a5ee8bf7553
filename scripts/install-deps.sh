#!/usr/bin/env bash
# Installs the Debian packages that a build needs, when they are missing. Run as root.
# Usage: scripts/install-deps.sh [--tests | --windows]
#   (none):    what relay_duel and vesk need to build: the compiler, CMake, Ninja, nlohmann/json
#   --tests:   adds what the self-tests and benchmarks need (scripts/test.sh)
#   --windows: adds, beyond --tests, the mingw-w64 cross compiler and Wine
set -euo pipefail

# The character tables of text/ are committed (tools/gen_unicode_tables.py writes them from the unicode-data
# package), so the programs build from the compiler and these alone.
packages=(cmake ninja-build g++ nlohmann-json3-dev)
case "${1:-}" in
"") ;;
--tests | --windows)
    # clang-16: the second compiler (presets clang and windows-clang); Debian's default clang (14) is too old.
    # libicu-dev and unicode-data: the character tables' oracle and their source; libxml2-utils: xmllint, the
    # JUnit reports' validator; time: /usr/bin/time, which scripts/flood-bench.sh reads the peak memory of a
    # run from.
    packages+=(clang-16 python3 pkgconf libgtest-dev libgmock-dev libbenchmark-dev libicu-dev unicode-data
               libxml2-utils time)
    ;;
*)
    echo "install-deps: unknown option '$1' (valid: --tests, --windows)" >&2
    exit 2
    ;;
esac
if [[ "${1:-}" == "--windows" ]]; then
    # wine64-preloader reserves the address ranges Windows programs expect (the shared user data page at
    # 0x7ffe0000 among them) before anything else is mapped. Without it, now and then a Wine process fails
    # to start with "failed to map the shared user data: c0000018" (Windows error 1359 to its parent).
    # lld-16 links the Clang build for Windows (preset windows-clang) against the mingw-w64 runtime.
    packages+=(g++-mingw-w64-x86-64-posix lld-16 wine64 wine64-preloader wine googletest)
fi

missing=()
for package in "${packages[@]}"; do
    if ! dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q "install ok installed"; then
        missing+=("$package")
    fi
done
if ((${#missing[@]} == 0)); then
    exit 0
fi

echo "installing: ${missing[*]}"
if [[ $(id -u) -ne 0 ]]; then
    echo "install-deps: run as root to install the missing packages" >&2
    exit 1
fi
export DEBIAN_FRONTEND=noninteractive
apt-get update -q
apt-get install -y -q --no-install-recommends "${missing[@]}"
