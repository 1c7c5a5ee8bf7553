#!/usr/bin/env bash
# Counts what runs of relay_duel leave behind when they end at awkward moments, and how soon a daemon of the
# listener's is gone: prints the figures, asserts nothing.
# Usage: scripts/measure-leftovers.sh [BUILD_DIR]   (default build/debug; needs relay_duel_standin built)
#   - N runs with --timeout 0.0001 (default 100): relay_duel.* folders left in a private TMPDIR;
#   - N runs interrupted within 30 ms of their start, half of them twice (default 40): folders left;
#   - a listener's setsid() daemon holding its output: how long after the program's end it is still alive,
#     after the time limit, SIGINT and SIGKILL of the program.
set -uo pipefail
build=${1:-build/debug}
program=$build/bin/relay_duel_standin
timeout_runs=${TIMEOUT_RUNS:-100}
interrupt_runs=${INTERRUPT_RUNS:-40}
work=$(mktemp -d)
trap 'rm -rf -- "$work"' EXIT

left_in() { find "$1" -maxdepth 1 -name 'relay_duel.*' | wc -l; }

tmp=$work/timeout && mkdir -p "$tmp"
for ((i = 0; i < timeout_runs; ++i)); do
    TMPDIR=$tmp STANDIN_SCENARIO=stream_only STANDIN_RECORD_DIR=$work/records "$program" -Zunstable-options \
        --timeout 0.0001 >/dev/null 2>&1
done
echo "--timeout 0.0001: $(left_in "$tmp") folder(s) left in $timeout_runs runs"

tmp=$work/interrupt && mkdir -p "$tmp"
for ((i = 0; i < interrupt_runs; ++i)); do
    TMPDIR=$tmp STANDIN_SCENARIO=stream_only STANDIN_RECORD_DIR=$work/records \
        env --default-signal=INT "$program" >/dev/null 2>&1 &
    pid=$!
    sleep "0.0$((RANDOM % 3))$((RANDOM % 10))"
    kill -INT "$pid" 2>/dev/null
    ((i % 2)) && kill -INT "$pid" 2>/dev/null
    wait "$pid"
done
echo "interrupted within 30 ms (every other run twice): $(left_in "$tmp") folder(s) left in $interrupt_runs runs"

# daemon_gone LABEL SIGNAL|timeout: starts a run whose listener daemonises and whose hook check hangs, ends it,
# and prints how long after the program's end the daemon was still alive.
daemon_gone() {
    local label=$1 how=$2 records=$work/daemon-$2 pid daemon ended
    rm -rf -- "$records" && mkdir -p "$records"
    local args=()
    [[ $how == timeout ]] && args=(-Zunstable-options --timeout 2)
    STANDIN_SCENARIO=daemonises_hook_hangs STANDIN_RECORD_DIR=$records \
        env --default-signal=INT "$program" "${args[@]}" >/dev/null 2>&1 &
    pid=$!
    until [[ -f $records/hook-check.json ]]; do sleep 0.01; done
    daemon=$(sed -E 's/.*"pid":([0-9]+).*/\1/' "$records/daemon.json")
    [[ $how != timeout ]] && kill -s "$how" "$pid"
    wait "$pid" 2>/dev/null
    ended=$(date +%s.%N)
    while kill -0 "$daemon" 2>/dev/null && [[ $(ps -o stat= -p "$daemon") != Z* ]]; do sleep 0.005; done
    printf '%s: the daemon was gone %.3f s after the program ended\n' "$label" "$(echo "$(date +%s.%N) - $ended" | bc)"
}
daemon_gone "time limit" timeout
daemon_gone "SIGINT" INT
daemon_gone "SIGKILL" KILL
