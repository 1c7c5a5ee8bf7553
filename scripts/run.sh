#!/usr/bin/env bash
# Builds relay_duel and vesk (release preset) and runs relay_duel against that vesk.
# Arguments go to relay_duel (name filters, --list, --nocapture, ...). Exit status: relay_duel's.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
cmake --preset release >/dev/null
# Only the two programs this command runs: the self-tests and benchmarks are scripts/test.sh's.
cmake --build --preset release --target relay_duel vesk
exec build/release/bin/relay_duel "$@"
