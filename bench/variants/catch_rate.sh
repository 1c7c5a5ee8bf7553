#!/usr/bin/env bash
# How often relay_duel catches a broken vesk. Every *.patch beside this script breaks vesk's exactly-once
# delivery in one way. The script copies the repository's files (as they are in the work tree) to a build
# folder of its own and builds relay_duel and vesk there (a release build, whose relay_duel starts that copy's
# vesk). It measures that sound vesk, then, for each patch in turn, applies the patch to the copy, rebuilds
# (only the patched files compile again), measures and takes the patch back out. Each measure runs
# `relay_duel --repeat N`; the script prints one row per variant, for the default runs and for exploring
# runs (-Z unstable-options --explore-schedules):
#   caught        runs that failed, of N
#   to 1st        the median number of runs from one catch to the next (the first counted from the start):
#                 an estimate of the runs a user needs until the first catch ("-" when nothing was caught)
#   s/run         seconds per run, the wall time of the whole --repeat divided by N
#   bench dup/lost the duplicates and losses that vesk_bench finds in that vesk among 200 messages of four
#                 concurrent senders while hook checks run in a loop; Linux only
# The row "sound" is the unpatched vesk: its failures are false alarms. --sound-runs sets its own N for the
# exploring runs, since proving the absence of false alarms takes more runs than catching a bug (exploring
# runs are the cheap ones).
#
# With --rounds K the exploring runs of each variant are measured K times, each round with a search of its
# own, and the row says how the rounds spread: "rounds" gives the fewest, the median and the most runs that a
# round caught (the exploring columns then count all K rounds together). "caught by" counts the exploring
# catches by the move of the run's schedule: "release" (the moment the held listener was let go), "reader"
# (its output closed before that), "pause-both" (held again while a stop was asked for and the hook check
# ran), and for seeds of earlier schedules "pause" (held again while a stop was asked for) and "pause-hook"
# (held again while the hook check ran); "free" (never held), "during-send" (a hook check started while the send ran),
# "last-hook" (the hook check after the listener's end delivered beside another consumer).
#
# Usage: bench/variants/catch_rate.sh [--runs N] [--default-runs N] [--sound-runs N] [--rounds K] [--windows]
#                                     [--no-bench] [VARIANT...]
#   --runs N      runs per variant and mode (default 30)
#   --rounds K    rounds of exploring runs per variant (default 1)
#   --default-runs N  default runs per variant instead, where those are the slow ones (default: as --runs)
#   --sound-runs N exploring runs of the sound vesk (default: as --runs)
#   --windows     build for Windows (preset windows-release) and run relay_duel under Wine
#   --no-bench    leave out the vesk_bench column
#   VARIANT       patch names without .patch (default: all); "sound" is always measured
# The build folder is build/variants/PRESET/ in the repository (kept between runs, so a rerun builds only what
# changed). The work tree itself is never patched. Under --windows, leave the Wine prefix to the script while
# it runs: a shell that sourced scripts/wine-env.sh for the same prefix ends its Wine server on exit, and
# with it the runs under way (their rows then read "cut@K/N").
set -euo pipefail

here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
root="$(git -C "$here" rev-parse --show-toplevel)"
runs=30
rounds=1
default_runs=""
sound_runs=""
windows=0
bench=1
selected=()
# count OPTION VALUE: VALUE when it is a positive whole number; else says so and ends the script.
count() {
    [[ "$2" =~ ^[1-9][0-9]*$ ]] || {
        echo "catch_rate: $1 needs a positive whole number, got '$2'" >&2
        exit 2
    }
    echo "$2"
}
while (($#)); do
    case "$1" in
    --runs | --default-runs | --sound-runs | --rounds)
        value="$(count "$1" "${2:-}")" || exit 2
        case "$1" in
        --runs) runs="$value" ;;
        --default-runs) default_runs="$value" ;;
        --sound-runs) sound_runs="$value" ;;
        --rounds) rounds="$value" ;;
        esac
        shift 2
        ;;
    --windows)
        windows=1
        shift
        ;;
    --no-bench)
        bench=0
        shift
        ;;
    -h | --help)
        sed -n '2,/^set -euo/p' "$0" | sed '$d; s/^# \{0,1\}//'
        exit 0
        ;;
    -*)
        echo "catch_rate: unknown option '$1' (see --help)" >&2
        exit 2
        ;;
    *)
        [[ -f "$here/$1.patch" ]] || {
            echo "catch_rate: no variant named '$1' (no $here/$1.patch)" >&2
            exit 2
        }
        selected+=("$1")
        shift
        ;;
    esac
done
if ((${#selected[@]} == 0)); then
    for patch in "$here"/*.patch; do
        selected+=("$(basename "$patch" .patch)")
    done
fi

if ((windows)); then
    preset=windows-release
    suffix=.exe
    # shellcheck source=/dev/null
    source "$root/scripts/wine-env.sh"
    run_program() { "$root/scripts/wine-run.sh" "$@"; }
    bench=0 # vesk_bench drives many short-lived vesk processes; under Wine that is a benchmark of its own
else
    preset=release
    suffix=
    run_program() { "$@"; }
fi
work="$root/build/variants/$preset"
mkdir -p "$work"
log="$work/catch_rate.log"
: >"$log"

# Copies the repository's tracked files into $1 with their modification times, so that an unchanged file is
# not rebuilt; then marks as changed every file that a patch touches, since the copy may hold objects built
# from a patched version of it (a run of this script that was stopped mid-way).
prepare_source() {
    local source="$1" patched
    mkdir -p "$source"
    (cd "$root" && git ls-files -z --cached --others --exclude-standard | tar --null -T - -cf -) |
        tar -xf - -C "$source"
    for patched in $(sed -n 's|^+++ b/||p' "$here"/*.patch | sort -u); do
        [[ -e "$source/$patched" ]] && touch "$source/$patched"
    done
}

# Applies (or, with -R, takes back) patch $1 to the copy.
apply_patch() {
    patch -s -p1 -d "$source_folder" --no-backup-if-mismatch "${@:2}" <"$1" >>"$log" 2>&1
}

build() {
    local source="$1"
    shift
    (cd "$source" && cmake --preset "$preset" -DRELAY_DUEL_TESTS=OFF >>"$log" 2>&1) &&
        nice -n 10 cmake --build "$source/build/$preset" -j2 --target relay_duel vesk "$@" >>"$log" 2>&1
}

# Runs relay_duel $2 times ($3...: extra options) and prints "CAUGHT/N MEDIAN_GAP SECONDS_PER_RUN".
measure() {
    local program="$1" runs="$2"
    shift 2
    local out start end
    out="$(mktemp)"
    start=$(date +%s.%N)
    local status=0
    # A variant that hangs a run ends that measure (its row then reads cut@K/N).
    run_program "$program" --repeat "$runs" -q -Z unstable-options --timeout 120 "$@" >"$out" 2>>"$log" || status=$?
    echo "catch_rate: $program ended with status $status" >>"$log"
    end=$(date +%s.%N)
    cat "$out" >>"$log"
    # The row of marks, one per run in order: '.' passed, 'F' failed; a long row wraps with " K/N".
    python3 - "$out" "$start" "$end" "$runs" "$here" <<'EOF'
import re, statistics, sys
sys.path.insert(0, sys.argv[5])
from run_marks import run_marks
text = open(sys.argv[1], errors="replace").read()
start, end, runs = float(sys.argv[2]), float(sys.argv[3]), int(sys.argv[4])
marks = run_marks(text)
if len(marks) != runs:
    # The program ended before its report (killed, or its Wine server ended under it): see the log.
    print(f"cut@{len(marks)}/{runs} - - -")
    sys.exit(0)
caught = [i + 1 for i, mark in enumerate(marks) if mark == "F"]
gaps = [b - a for a, b in zip([0] + caught, caught)]
median = f"{statistics.median(gaps):g}" if gaps else "-"
# Which move of its schedule each failed run made: its reader closed, a pause with a stop and the hook check (or
# either alone), a free listener, a hook check during the send, the last hook check delivering beside another
# consumer, else the release.
moves = {}
for failure in text.split("\n---- ")[1:]:
    schedule = re.search(r"^schedule: seed \d+, (.*); replay it", failure, re.M)
    counts = re.search(r"last_hook_count=(\d+)", failure)
    if not schedule:
        move = "other"
    elif "its reader closed first" in schedule.group(1):
        move = "reader"
    elif "held again" in schedule.group(1) and "a stop is asked for and the hook check runs" in schedule.group(1):
        move = "pause-both"
    elif "held again" in schedule.group(1) and "the hook check runs" in schedule.group(1):
        move = "pause-hook"
    elif "held again" in schedule.group(1):
        move = "pause"
    elif "listener never held" in schedule.group(1):
        move = "free"
    elif ", gap -" in schedule.group(1):
        move = "during-send"
    elif counts and int(counts.group(1)) > 0:
        move = "last-hook"
    else:
        move = "release"
    moves[move] = moves.get(move, 0) + 1
moved = ",".join(f"{move}={count}" for move, count in sorted(moves.items())) or "-"
print(f"{len(caught)}/{runs} {median} {(end - start) / runs:.2f} {moved}")
EOF
    rm -f "$out"
}

# "DUPLICATES/LOST" from vesk_bench against vesk $1.
bench_vesk() {
    local figures
    if ! figures="$("$work/vesk_bench" --vesk "$1" --messages 20 --per-sender 50 2>>"$log")"; then
        echo "error"
        return
    fi
    echo "$figures" >>"$log"
    sed -n 's/.*duplicates: \([0-9]*\)   lost: \([0-9]*\).*/\1\/\2/p' <<<"$figures" | head -n 1
}

source_folder="$work/src"
bin="$source_folder/build/$preset/bin"
echo "building the sound vesk ($preset) in $source_folder ..." >&2
prepare_source "$source_folder"
extra_targets=()
((bench)) && extra_targets=(vesk_bench)
build "$source_folder" "${extra_targets[@]}" || {
    echo "catch_rate: the sound build failed (see $log)" >&2
    exit 1
}
# vesk_bench stays the sound build's: it drives the variant's vesk by path.
if ((bench)); then
    cp "$bin/vesk_bench" "$work/vesk_bench"
fi

explore_options=(-Z unstable-options --explore-schedules)
format='%-20s | %9s %6s %6s | %9s %6s %6s | %14s | %12s | %s\n'
printf "$format" "" default "" "" exploring "" "" "" "" ""
printf "$format" variant caught "to 1st" "s/run" caught "to 1st" "s/run" "bench dup/lost" "rounds" \
    "caught by (exploring)"
# spread "C/N GAP S MOVES" ...: the exploring columns over every round ("CAUGHT/RUNS GAP S", the gap and the
# seconds per run as medians), then "MIN/MEDIAN/MAX" of the rounds' catches, then the catches of every round
# by the move that made them ("release=N,reader=N,..."; see measure)
spread() {
    python3 - "$@" <<'EOF'
import statistics, sys
rounds = [r.split() for r in sys.argv[1:]]
cut = [r[0] for r in rounds if r[0].startswith("cut@")]
if cut:
    print(f"{cut[0]} - - - -")
    sys.exit(0)
moves = {}
for r in rounds:
    for pair in r[3].split(",") if r[3] != "-" else []:
        move, count = pair.split("=")
        moves[move] = moves.get(move, 0) + int(count)
moved = ",".join(f"{move}={count}" for move, count in sorted(moves.items())) or "-"
caught = [int(r[0].split("/")[0]) for r in rounds]
runs = sum(int(r[0].split("/")[1]) for r in rounds)
gaps = [float(r[1]) for r in rounds if r[1] != "-"]
gap = f"{statistics.median(gaps):g}" if gaps else "-"
seconds = statistics.median(float(r[2]) for r in rounds)
print(f"{sum(caught)}/{runs} {gap} {seconds:.2f} {min(caught)}/{statistics.median(caught):g}/{max(caught)} {moved}")
EOF
}
# row NAME BIN RUNS EXPLORING_RUNS
row() {
    local name="$1" bin="$2" default bench_figures="-" round caught gap seconds spread_of_rounds moved
    local -a measured=()
    default="$(measure "$bin/relay_duel$suffix" "$3")"
    default="${default% *}" # a default run makes no move
    for ((round = 0; round < rounds; ++round)); do
        measured+=("$(measure "$bin/relay_duel$suffix" "$4" "${explore_options[@]}")")
    done
    read -r caught gap seconds spread_of_rounds moved <<<"$(spread "${measured[@]}")"
    ((bench)) && bench_figures="$(bench_vesk "$bin/vesk")"
    # shellcheck disable=SC2086 # three words
    printf "$format" "$name" $default "$caught" "$gap" "$seconds" "$bench_figures" "$spread_of_rounds" "$moved"
}

row sound "$bin" "${default_runs:-$runs}" "${sound_runs:-$runs}"
applied=""
# A patch left in the copy by an interrupted run is taken out again on the next (prepare_source).
# (Before the Wine server's end, which wine-env.sh put in the EXIT trap.)
previous_exit_trap="$(trap -p EXIT | sed -E "s/^trap -- '(.*)' EXIT$/\1/")"
# shellcheck disable=SC2064 # the previous trap is fixed now; $applied is read at exit
trap '[[ -n "$applied" ]] && apply_patch "$applied" -R; '"$previous_exit_trap" EXIT
for name in "${selected[@]}"; do
    echo "building variant $name ..." >&2
    if ! apply_patch "$here/$name.patch"; then
        echo "catch_rate: $name.patch does not apply to this vesk (see $log)" >&2
        printf '%-20s | %9s\n' "$name" "no patch"
        continue
    fi
    applied="$here/$name.patch"
    if build "$source_folder"; then
        row "$name" "$bin" "${default_runs:-$runs}" "$runs"
    else
        echo "catch_rate: the build of $name failed (see $log)" >&2
        printf '%-20s | %9s\n' "$name" "no build"
    fi
    apply_patch "$applied" -R
    applied=""
done
# The copy's programs are the sound vesk's again, not the last variant's, for whoever runs them next.
if ((${#selected[@]})) && ! build "$source_folder"; then
    echo "catch_rate: building the sound vesk again failed (see $log)" >&2
fi
echo "(runs: $runs per variant and mode, ${sound_runs:-$runs} exploring runs of the sound vesk, $rounds round(s) of exploring runs; details in $log)"
