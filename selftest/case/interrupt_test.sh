#!/usr/bin/env bash
# Interrupts the test program at each step of the case, against a stand-in product that hangs in that step,
# and checks that the run ends with the interrupt's failing status, says so in its report, and leaves neither
# its sandbox home nor a product process behind; then that a second interrupt ends a run as well, and that a
# daemon the listener starts is ended after an interrupt and after a SIGKILL of the program.
# Usage: interrupt_test.sh PROGRAM              a Linux build of relay_duel_standin: SIGINT and SIGTERM
#        interrupt_test.sh --wine PROGRAM.exe   the Windows build, run under $WINE (scripts/wine-env.sh sets
#                                               it): SIGINT only, which Wine hands the program as Ctrl+C;
#                                               SIGTERM ends Wine without asking the program.
set -uo pipefail

wine=""
if [[ "${1:-}" == "--wine" ]]; then
    wine=1
    shift
    if [[ -z "${WINE:-}" ]]; then
        echo "interrupt_test: WINE is not set: run under scripts/test-windows.sh (source scripts/wine-env.sh)" >&2
        exit 2
    fi
fi
program=${1:?usage: interrupt_test.sh [--wine] PROGRAM}
failures=0

fail() {
    echo "FAIL: $*" >&2
    failures=$((failures + 1))
}

# True while process $1 runs (ended and not yet reaped counts as ended).
running() {
    local state
    state=$(ps -o stat= -p "$1") && [[ $state != Z* && $state != X* ]]
}

# eventually SECONDS COMMAND...: asks every 50 ms until COMMAND succeeds; false once SECONDS have passed.
eventually() {
    local deadline=$((SECONDS + $1))
    shift
    until "$@"; do
        ((SECONDS < deadline)) || return 1
        sleep 0.05
    done
}

not_running() { ! running "$1"; }

# The stand-in processes still running. Linux: those whose ids the stand-in recorded. Wine: those whose
# command line starts with this build's stand-in (their recorded ids are Windows ones; and other builds' tests
# may run stand-ins of their own meanwhile).
if [[ $wine ]]; then
    standin_pattern="^$(winepath -w "$(dirname "$program")/standin_vesk.exe" | sed 's/[][\.*^$]/\\&/g') "
fi
left_running() {
    local records=$1 file pid
    if [[ $wine ]]; then
        pgrep -af "$standin_pattern"
        return 0
    fi
    for file in "$records"/every/*.json; do
        [[ -e $file ]] || continue
        pid=$(sed -E 's/.*"pid":([0-9]+).*/\1/' "$file")
        running "$pid" && echo "$pid ($(basename "$file"))"
    done
}

nothing_left() { [[ -z $(left_running "$1") ]]; }

# Linux: the cgroups that program $1 made for the processes it holds as a whole and that are still there
# (they are made in this shell's own cgroup, in the cgroup2 hierarchy that mountinfo names).
cgroup_folder=""
if [[ ! $wine ]]; then
    cgroup_mount=$(awk '{ for (i = 7; i < NF; ++i) if ($i == "-") { if ($(i + 1) == "cgroup2") print $5; break } }' \
        /proc/self/mountinfo | head -n 1)
    [[ $cgroup_mount ]] && cgroup_folder=$cgroup_mount$(sed -n 's/^0:://p' /proc/self/cgroup)
fi
cgroups_left() { [[ $cgroup_folder ]] && compgen -G "$cgroup_folder/relay_duel-$1-*"; }
no_cgroup_left() { ! cgroups_left "$1" >/dev/null; }

# The sandbox home the listener was given, as a path of this system.
home_of() {
    local home
    home=$(sed -E 's/.*"HOME":"([^"]*)".*/\1/' "$1/listen.json")
    home=${home//\\\\/\\}
    if [[ $wine ]]; then
        winepath -u "$home" 2>/dev/null
    else
        echo "$home"
    fi
}

# run_interrupted LABEL RECORD SCENARIO STEP SIGNAL... : starts the program against SCENARIO (with the options in
# the array program_args), waits until the stand-in wrote RECORD.json, sends each SIGNAL to the program in
# turn, and judges how the run ended. STEP, when not empty, is the step the report must name.
program_args=()
run_interrupted() {
    local label=$1 record=$2 scenario=$3 step=$4
    shift 4
    local records records_seen status expected home first=$1 failures_before=$failures
    records=$(mktemp -d)
    records_seen=$records
    [[ $wine ]] && records_seen=$(winepath -w "$records")
    # A job started in the background ignores SIGINT, and so would the program, unless told otherwise.
    STANDIN_SCENARIO=$scenario STANDIN_RECORD_DIR=$records_seen \
        env --default-signal=INT ${wine:+"$WINE"} "$program" "${program_args[@]}" >"$records/report" 2>&1 &
    local pid=$!
    if ! eventually 60 test -f "$records/$record.json"; then
        fail "$label: the stand-in never wrote $record.json; report:"
        cat "$records/report" >&2
        kill -KILL "$pid"
        wait "$pid"
        return
    fi
    kill -s "$first" "$pid"
    local signal
    for signal in "${@:2}"; do
        # The first may have ended the run already.
        kill -s "$signal" "$pid" 2>/dev/null
    done
    if ! eventually 30 not_running "$pid"; then
        fail "$label: still running 30 s after the interrupt"
        kill -KILL "$pid"
    fi
    wait "$pid"
    status=$?
    if [[ $first == KILL ]]; then
        expected=137
    elif [[ $wine ]]; then
        expected=130
    else
        expected=$((128 + $(kill -l "$first")))
    fi
    [[ $status == "$expected" ]] || fail "$label: exit status $status, expected $expected"
    if (($# == 1)) && [[ $first != KILL ]]; then
        local said="interrupted by SIG$first"
        [[ $wine ]] && said="interrupted by Ctrl+C"
        grep -qF "$said${step:+ in step: $step}" "$records/report" ||
            fail "$label: the report does not say \"$said${step:+ in step: $step}\""
    fi
    # A SIGKILL leaves the home to us; the processes are still the watchdog's (the job's on Windows) to end.
    home=$(home_of "$records")
    if [[ -z $home ]] || { [[ -e $home ]] && [[ $first != KILL ]]; }; then
        fail "$label: the sandbox home '$home' is still there"
    fi
    [[ $home == */relay_duel.* && -e $home ]] && rm -rf -- "$home"
    if ! eventually 15 nothing_left "$records"; then
        fail "$label: stand-in processes left running:"
        left_running "$records" >&2
    fi
    if ! eventually 15 no_cgroup_left "$pid"; then
        fail "$label: cgroups left behind:"
        cgroups_left "$pid" >&2
        rmdir "$(cgroups_left "$pid")" 2>/dev/null
    fi
    if ((failures > failures_before)); then
        echo "--- report of $label:" >&2
        cat "$records/report" >&2
    fi
    rm -rf -- "$records"
    echo "done: $label (status $status)"
}

signals=(INT TERM)
[[ $wine ]] && signals=(INT)
for signal in "${signals[@]}"; do
    # A send that hangs keeps the run in its first steps however slowly the listener starts.
    run_interrupted "SIG$signal while the listener starts" listen send_hangs "" "$signal"
    run_interrupted "SIG$signal in the send" send send_hangs "sending the message" "$signal"
    run_interrupted "SIG$signal in the hook check" hook-check hook_hangs "running the hook check" "$signal"
    run_interrupted "SIG$signal in the stop" stop stop_hangs "stopping the listener" "$signal"
done
run_interrupted "two SIGINTs in the hook check" hook-check hook_hangs "" INT INT
# A daemon of the listener's, out of its process group and session, holding its output and writing below
# KOV_HOME, is ended by an interrupt's clean-up, and by the watchdog (or the job) once the program is killed.
run_interrupted "SIGINT with a daemon" hook-check daemonises_hook_hangs "running the hook check" INT
run_interrupted "two SIGINTs with a daemon" hook-check daemonises_hook_hangs "" INT INT
run_interrupted "SIGKILL with a daemon" hook-check daemonises_hook_hangs "" KILL
# The listener held still by an exploring run's schedule (the longest hold there is: release +250000us, gap
# +0us) while the send hangs: it is let go and ended with the rest, after an interrupt and after a SIGKILL
# of the program.
program_args=(-Zunstable-options --schedule-seed 6651387917441761280)
run_interrupted "SIGINT while the listener is held" send send_hangs "sending the message" INT
run_interrupted "SIGKILL while the listener is held" send send_hangs "" KILL
program_args=()

if ((failures > 0)); then
    echo "interrupt_test: $failures failure(s)" >&2
    exit 1
fi
echo "interrupt_test: every interrupted run ended as it should"
