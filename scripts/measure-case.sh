#!/usr/bin/env bash
# Times relay_duel against the vesk built here: the median wall time of N runs (default 10) and its ratio to
# the floor, the 0.55 s that the case sleeps by design (500 ms for the listener to start, 50 ms before the
# hook check). Usage: scripts/measure-case.sh [N] [program]   (default program: build/release/bin/relay_duel)
set -euo pipefail
cd "$(dirname "$0")/.."
runs=${1:-10}
program=${2:-build/release/bin/relay_duel}
times=()
for ((run = 1; run <= runs; run++)); do
    start=$(date +%s.%N)
    "$program" -q >/dev/null
    end=$(date +%s.%N)
    times+=("$(awk -v a="$start" -v b="$end" 'BEGIN {print b - a}')")
done
median=$(printf '%s\n' "${times[@]}" | sort -g | awk '{a[NR]=$1} END {print (NR % 2) ? a[(NR+1)/2] : (a[NR/2] + a[NR/2+1]) / 2}')
awk -v runs="$runs" -v median="$median" \
    'BEGIN {printf "runs: %d  median: %.3f s  floor: 0.550 s  ratio: %.3f\n", runs, median, median / 0.55}'
