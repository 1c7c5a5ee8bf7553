#!/usr/bin/env bash
# Runs relay_duel against stand-in products that flood it and prints, for each flood, the program's peak
# resident memory, its wall time, the size of its JUnit report and whether xmllint (without --huge) accepts
# that report. Figures only: nothing here passes or fails on them.
#
# The floods (the stand-in's scenarios, selftest/case/standin_vesk.cpp):
#   listener lines      the listener prints LINES_MIB of 64-byte lines, then the message twice (a failure)
#   listener one line   the listener prints LINES_MIB without a line break, then the message ends the line
#   hook-check stdout   the hook check prints 500 MiB of lines, then the message (a failure: both deliver)
#   send stderr         the send writes 64 MiB to its standard error and exits 1 (a failure)
#
# Usage: scripts/flood-bench.sh [--windows] [LINES_MIB]
#   without --windows: the host's release build (preset release, build/release)
#   --windows:         the Windows release build run under Wine (preset windows-release)
#   LINES_MIB:         size of the listener's floods, default 2048 (2 GiB)
# The peak memory is /usr/bin/time's maximum resident set size of the program's process (under Wine, the
# Wine process that runs it).
set -euo pipefail
cd "$(dirname "$0")/.."

lines_given=${1:-}
[[ "$lines_given" == --windows ]] && lines_given=${2:-}
lines_mib=${lines_given:-2048}
if ! [[ "$lines_mib" =~ ^[1-9][0-9]*$ ]]; then
    echo "flood-bench: LINES_MIB must be a positive whole number, got '$lines_mib'" >&2
    exit 2
fi

# Made before wine-env.sh sets its exit trap, which keeps this one.
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
release_targets=(relay_duel_standin standin_vesk)
# shellcheck source=scripts/release-preset.sh
source scripts/release-preset.sh "$@"
program=$bin/relay_duel_standin$suffix

mib=$((1024 * 1024))
floods=(
    "listener lines|flood_lines_then_twice|$((lines_mib * mib))"
    "listener one line|flood_one_line|$((lines_mib * mib))"
    "hook-check stdout|hook_floods_stdout|$((500 * mib))"
    "send stderr|send_floods_stderr|$((64 * mib))"
)
printf '%-18s %10s %6s %12s %8s %12s %s\n' flood "MiB" status "peak RSS MB" seconds "report KiB" xmllint
for flood in "${floods[@]}"; do
    IFS='|' read -r name scenario bytes <<<"$flood"
    report=$work/report.xml
    status=0
    STANDIN_SCENARIO=$scenario STANDIN_FLOOD_BYTES=$bytes /usr/bin/time -f '%M %e' -o "$work/time" \
        "${launcher[@]}" "$program" -Zunstable-options --format junit >"$report" 2>"$work/stderr" || status=$?
    read -r peak_kib seconds < <(tail -n 1 "$work/time")
    if xmllint --noout "$report" 2>"$work/xmllint"; then
        accepted=accepted
    else
        accepted="refused: $(head -n 1 "$work/xmllint")"
    fi
    printf '%-18s %10d %6d %12.1f %8s %12.1f %s\n' "$name" $((bytes / mib)) "$status" \
        "$(awk -v k="$peak_kib" 'BEGIN {print k * 1024 / 1e6}')" "$seconds" \
        "$(awk -v b="$(stat -c %s "$report")" 'BEGIN {print b / 1024}')" "$accepted"
done
