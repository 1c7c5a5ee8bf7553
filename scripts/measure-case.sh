#!/usr/bin/env bash
# Times relay_duel against the vesk built here and compares it with its floor: the 0.55 s that the case
# sleeps by design (500 ms for the listener to start, 50 ms before the hook check) plus the four starts of
# the product (listen, send, hook-check, stop), each counted as the start of empty_program, a program that
# does nothing, built by the same toolchain. Rounds alternate one run of the case with four starts of
# empty_program, so both see the same machine load; the script prints the medians and the ratio.
#
# Usage: scripts/measure-case.sh [--windows] [N]
#   without --windows: the host's release build (preset release, build/release)
#   --windows:         the Windows release build run under Wine (preset windows-release, build/windows-release)
#   N:                 rounds, default 10
# It builds what it times first. Exit status: 1 when a run of the case fails, else 0.
set -euo pipefail
cd "$(dirname "$0")/.."

rounds_given=${1:-}
[[ "$rounds_given" == --windows ]] && rounds_given=${2:-}
rounds=${rounds_given:-10}
if ! [[ "$rounds" =~ ^[1-9][0-9]*$ ]]; then
    echo "measure-case: the number of rounds must be a positive whole number, got '$rounds'" >&2
    exit 2
fi

# Made before wine-env.sh sets its exit trap, which keeps this one.
log=$(mktemp)
trap 'rm -f "$log"' EXIT
release_targets=(relay_duel vesk empty_program)
# shellcheck source=scripts/release-preset.sh
source scripts/release-preset.sh "$@"
case_program=("${launcher[@]}" "$bin/relay_duel$suffix" -q)
empty_program=("${launcher[@]}" "$bin/empty_program$suffix")

# Wall time of one command in seconds, from bash's own clock (no extra process around the command); its
# output goes to $log, its exit status is returned.
seconds_of() {
    local start=$EPOCHREALTIME status=0
    "$@" >"$log" 2>&1 || status=$?
    local end=$EPOCHREALTIME
    awk -v a="$start" -v b="$end" 'BEGIN {printf "%.6f\n", b - a}'
    return "$status"
}

median() {
    sort -g | awk '{a[NR] = $1} END {print (NR % 2) ? a[(NR + 1) / 2] : (a[NR / 2] + a[NR / 2 + 1]) / 2}'
}

# One unmeasured run of each first: the first start after a build reads the files from disk.
"${case_program[@]}" >/dev/null 2>&1 || true
"${empty_program[@]}"

case_times=()
start_times=()
for ((round = 1; round <= rounds; round++)); do
    if ! case_time=$(seconds_of "${case_program[@]}"); then
        cat "$log" >&2
        echo "measure-case: run $round of the case failed" >&2
        exit 1
    fi
    case_times+=("$case_time")
    four_starts=0
    for ((start = 1; start <= 4; start++)); do
        if ! one=$(seconds_of "${empty_program[@]}"); then
            cat "$log" >&2
            echo "measure-case: empty_program failed" >&2
            exit 1
        fi
        four_starts=$(awk -v a="$four_starts" -v b="$one" 'BEGIN {printf "%.6f\n", a + b}')
    done
    start_times+=("$four_starts")
done

case_median=$(printf '%s\n' "${case_times[@]}" | median)
starts_median=$(printf '%s\n' "${start_times[@]}" | median)
awk -v preset="$preset" -v rounds="$rounds" -v c="$case_median" -v s="$starts_median" 'BEGIN {
    floor = 0.55 + s
    printf "preset: %s  rounds: %d (case and empty_program interleaved)\n", preset, rounds
    printf "case median:          %.3f s\n", c
    printf "empty_program start:  %.3f s (median of 4 starts: %.3f s)\n", s / 4, s
    printf "floor (0.55 s + 4 starts): %.3f s\n", floor
    printf "ratio case / floor:   %.3f\n", c / floor
}'
