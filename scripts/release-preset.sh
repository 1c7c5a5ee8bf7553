# Sourced by the scripts that measure a release build (measure-case.sh, flood-bench.sh): takes the host's
# release build (preset release), or with --windows as the first argument the Windows release build run
# under Wine (preset windows-release), installs what it needs and builds the targets in release_targets.
# Sets preset, bin (its programs' folder), suffix (".exe" or empty), launcher (what runs one of its programs,
# as a prefix of the command) and release_args (the arguments after --windows). Wine's exit trap keeps an
# EXIT trap set before this is sourced.
# Usage: release_targets=(TARGET...); source scripts/release-preset.sh "$@"; set -- "${release_args[@]}"
preset=release
launcher=()
if [[ "${1:-}" == "--windows" ]]; then
    preset=windows-release
    shift
fi
release_args=("$@")
if [[ "$preset" == windows-release ]]; then
    scripts/install-deps.sh --windows
    # shellcheck source=scripts/wine-env.sh
    source scripts/wine-env.sh
    launcher=("$WINE")
else
    scripts/install-deps.sh --tests
fi
cmake --preset "$preset" >/dev/null
cmake --build --preset "$preset" -j 2 --target "${release_targets[@]}" >/dev/null
bin=build/$preset/bin
suffix=""
if [[ "$preset" == windows-release ]]; then
    suffix=.exe
fi
