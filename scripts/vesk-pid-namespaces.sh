#!/usr/bin/env bash
# vesk with a state folder shared across pid namespaces, as with a container that mounts the home folder:
# a listener in a namespace of its own fed by sends from the host, and listeners started in namespaces
# while host senders run. Each namespaced vesk gets a pid that no host process has, so a pid in a file
# name means nothing to the host. Prints how many sends and starts failed. Needs root (unshare --pid).
#
# Usage: scripts/vesk-pid-namespaces.sh [SENDS [STARTS]] [--vesk PATH]
#   SENDS:  host sends to the namespaced listener, default 200
#   STARTS: namespaced listener starts while host senders run, default 20
#   --vesk: the vesk to run, default build/release/bin/vesk (built here when missing)
# Exit status: 1 when a send or a start failed, 2 when the machine cannot make pid namespaces, else 0.
set -euo pipefail
cd "$(dirname "$0")/.."

vesk=build/release/bin/vesk
numbers=()
while (($#)); do
    case "$1" in
    --vesk) vesk=$2; shift 2 ;;
    *) numbers+=("$1"); shift ;;
    esac
done
sends=${numbers[0]:-200}
starts=${numbers[1]:-20}
if [[ ! -x "$vesk" && "$vesk" == build/release/bin/vesk ]]; then
    cmake --preset release >/dev/null && cmake --build --preset release --target vesk >/dev/null
fi
vesk=$(realpath "$vesk")

# A pid that no host process has now.
unused_pid() {
    local pid
    for ((pid = 32000; pid > 300; --pid)); do
        [[ -e /proc/$pid ]] || { echo "$pid"; return; }
    done
}
# Runs vesk with the arguments given in a new pid namespace, as a pid that the host does not have (a
# child of the namespace's first process, to get the next pid); exits with its status. Ending unshare ends
# the namespace with all in it.
in_namespace() {
    exec unshare --pid --fork --kill-child --mount-proc /bin/sh -c \
        'echo "$1" > /proc/sys/kernel/ns_last_pid || exit 125; shift; "$@"; exit $?' \
        sh "$(($(unused_pid) - 1))" "$vesk" "$@"
}
if ! unshare --pid --fork --mount-proc true 2>/dev/null; then
    echo "vesk-pid-namespaces: unshare --pid --fork --mount-proc is refused here (run as root)" >&2
    exit 2
fi

home=$(mktemp -d)
trap 'kill $(jobs -p) 2>/dev/null || true; wait || true; rm -rf "$home"' EXIT
export KOV_HOME=$home/.kov HOME=$home
mkdir -p "$home/.claude"
echo '{"ids":[],"last_used":""}' >"$home/.claude/LIVE_AGENT_IDS.json"
session() { sed -n 's/.*"session_id": "\(.*\)".*/\1/p' "$KOV_HOME/veskery/$1/info.json" 2>/dev/null || true; }
# Waits until listener $1 records a session other than $2; fails after 10 s.
wait_started() {
    local waited now
    for ((waited = 0; waited < 1000; ++waited)); do
        now=$(session "$1")
        [[ -n "$now" && "$now" != "$2" ]] && return 0
        sleep 0.01
    done
    return 1
}

# 1. A namespaced listener, fed by the host.
in_namespace poll ns listen --setup >"$home/ns.out" 2>"$home/ns.err" &
listener=$!
wait_started ns "" || { echo "the namespaced listener did not start:" >&2; cat "$home/ns.err" >&2; exit 1; }
send_fails=0
for ((i = 0; i < sends; ++i)); do
    echo "m$i" | "$vesk" send ns host >/dev/null 2>>"$home/send.err" || send_fails=$((send_fails + 1))
done
for ((i = 0; i < 10000; ++i)); do
    (($(wc -l <"$home/ns.out") >= sends - send_fails)) && break
    sleep 0.001
done
"$vesk" stop ns
wait "$listener"
delivered=$(wc -l <"$home/ns.out")
echo "host sends to a listener in another pid namespace: $send_fails of $sends failed, $delivered delivered"
[[ -s "$home/send.err" ]] && sort "$home/send.err" | uniq -c | head -3

# 2. Namespaced listener starts while host senders run.
"$vesk" poll busy listen --setup >/dev/null 2>&1 &
wait_started busy "" && kill -TERM $! && wait $! || true
senders=()
for s in 1 2; do
    (while :; do echo "busy" | "$vesk" send busy "h$s" >/dev/null 2>&1 || true; done) &
    senders+=($!)
done
start_fails=0
for ((i = 0; i < starts; ++i)); do
    before=$(session busy)
    in_namespace poll busy listen >/dev/null 2>"$home/start.err" &
    started=$!
    if wait_started busy "$before" && kill -0 "$started" 2>/dev/null; then
        # A stop that fails leaves the listener running: it is then ended by force, and counted.
        if ! "$vesk" stop busy >/dev/null 2>>"$home/start.err"; then
            kill "$started" 2>/dev/null || true
        fi
        wait "$started" || { start_fails=$((start_fails + 1)); tail -2 "$home/start.err" >&2; }
    else
        start_fails=$((start_fails + 1))
        wait "$started" || true
        tail -2 "$home/start.err" >&2
    fi
done
kill "${senders[@]}"
wait "${senders[@]}" 2>/dev/null || true
echo "listener starts in a pid namespace while host senders run: $start_fails of $starts failed"
((send_fails == 0 && start_fails == 0 && delivered == sends))
