#!/usr/bin/env bash
# Builds everything (release preset) and runs relay_duel against the vesk built here.
# Arguments go to relay_duel (name filters, --list, --nocapture, ...). Exit status: relay_duel's.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
cmake --preset release >/dev/null
cmake --build --preset release
exec build/release/bin/relay_duel "$@"
