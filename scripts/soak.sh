#!/usr/bin/env bash
# Runs relay_duel against the vesk built here N times in a row (default 50) and stops at the first failure.
# Usage: scripts/soak.sh [N] [preset]   (preset defaults to release; build it first with scripts/run.sh)
set -euo pipefail
cd "$(dirname "$0")/.."
runs=${1:-50}
program=build/${2:-release}/bin/relay_duel
for ((run = 1; run <= runs; run++)); do
    if ! output=$("$program" 2>&1); then
        printf '%s\n' "$output"
        echo "soak: run $run of $runs failed" >&2
        exit 1
    fi
done
echo "soak: $runs of $runs runs passed"
