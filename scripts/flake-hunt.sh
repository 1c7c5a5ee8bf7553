#!/usr/bin/env bash
# Hunts flaky tests: repeats the product-level tests (labels case and vesk) and the harness tests, round after
# round, on Linux under a CPU load it makes itself and under Wine, and lists every test that failed even once,
# with how often and the output of its first failure. Not part of the test command: a round takes minutes.
# Usage: scripts/flake-hunt.sh [--rounds N] [--wine-rounds N] [--labels REGEX] [--no-load] [--keep-slow]
#   --rounds N       Linux rounds, debug build, under load (default 10; 0 skips Linux)
#   --wine-rounds N  rounds of the Windows debug build under Wine (default 3; 0 skips Wine)
#   --labels REGEX   the ctest labels to repeat (default 'case|vesk|harness')
#   --no-load        no CPU load of its own on Linux
#   --keep-slow      also the long rounds labelled slow (left out by default, as in the sanitizer builds)
# Exit status: 0 when no test failed, 1 when one did, 2 for a bad argument.
# Each round's log and JUnit file stay in build/flake-hunt/.
set -euo pipefail
cd "$(dirname "$0")/.."

rounds=10
wine_rounds=3
labels='case|vesk|harness'
load=true
exclude=(-LE slow)
while (($#)); do
    case "$1" in
    --rounds | --wine-rounds | --labels)
        if (($# < 2)); then
            echo "flake-hunt: $1 needs a value" >&2
            exit 2
        fi
        case "$1" in
        --rounds) rounds=$2 ;;
        --wine-rounds) wine_rounds=$2 ;;
        --labels) labels=$2 ;;
        esac
        shift 2
        ;;
    --no-load) load=false; shift ;;
    --keep-slow) exclude=(); shift ;;
    *)
        echo "flake-hunt: unknown argument '$1' (see the usage at the top of $0)" >&2
        exit 2
        ;;
    esac
done
for count in "$rounds" "$wine_rounds"; do
    if ! [[ "$count" =~ ^[0-9]+$ ]]; then
        echo "flake-hunt: a round count must be a whole number, got '$count'" >&2
        exit 2
    fi
done

out=build/flake-hunt
rm -rf "$out"
mkdir -p "$out"

# The CPU load: one busy loop per processor, ended with the script however it ends.
loaders=()
stop_load() {
    if ((${#loaders[@]})); then
        kill "${loaders[@]}" 2>/dev/null || true
        wait "${loaders[@]}" 2>/dev/null || true
    fi
    loaders=()
}
trap stop_load EXIT
start_load() {
    local i
    for ((i = 0; i < $(nproc); ++i)); do
        (while :; do :; done) &
        loaders+=($!)
    done
}

# One round: ctest with a JUnit file of its own; a failing round is what the hunt is for, so it goes on.
run_round() {
    local platform=$1 preset=$2 round=$3 started=$SECONDS status=0
    local name="$out/$platform-$round"
    ctest --preset "$preset" -L "$labels" "${exclude[@]}" -j2 --output-junit "$PWD/$name.xml" \
        >"$name.log" 2>&1 || status=$?
    echo "$platform round $round: $(grep -E '^[0-9]+% tests passed' "$name.log" || echo "ctest exited $status")" \
         "($((SECONDS - started)) s)"
}

if ((rounds > 0)); then
    scripts/install-deps.sh --tests
    cmake --preset debug >/dev/null
    cmake --build --preset debug -j "$(nproc)"
    if $load; then
        start_load
        echo "flake-hunt: ${#loaders[@]} busy loop(s) load the processors"
    fi
    for ((round = 1; round <= rounds; ++round)); do
        run_round linux debug "$round"
    done
    stop_load
fi

if ((wine_rounds > 0)); then
    scripts/install-deps.sh --windows
    # shellcheck source=scripts/wine-env.sh
    source scripts/wine-env.sh
    cmake --preset windows >/dev/null
    cmake --build --preset windows -j "$(nproc)"
    for ((round = 1; round <= wine_rounds; ++round)); do
        run_round wine windows "$round"
    done
fi

# Every test that failed in any round: how often, where, and the output of its first failure.
python3 - "$out" <<'EOF'
import collections, pathlib, sys
import xml.etree.ElementTree as ET

out = pathlib.Path(sys.argv[1])
failures = collections.defaultdict(list)
rounds = collections.Counter()
skipped = collections.defaultdict(set)
for log in sorted(out.glob("*.log")):
    platform, _, round_ = log.stem.rpartition("-")
    rounds[platform] += 1
    report = log.with_suffix(".xml")
    if not report.is_file():
        failures["(ctest itself)"].append((platform, round_, log.read_text(errors="replace")))
        continue
    for case in ET.parse(report).getroot().iter("testcase"):
        name = case.get("name").split("  # GetParam()")[0]
        # ctest marks a passed test "run"; a test that said it skipped (GTEST_SKIP, the reason in its output)
        # "notrun" with the skip expression's mark. Anything else did not pass.
        skip = case.find("skipped")
        if skip is not None and skip.get("message") == "SKIP_REGULAR_EXPRESSION_MATCHED":
            skipped[platform].add(name)
        elif case.get("status") not in ("run", "disabled"):
            output = case.findtext("system-out") or ""
            failures[name].append((platform, round_, output))
for platform, count in sorted(rounds.items()):
    print(f"flake-hunt: {count} round(s) on {platform}; skipped there (the reasons are in the logs): "
          + (", ".join(sorted(skipped[platform])) or "none"))
if not failures:
    print("flake-hunt: no test failed")
    sys.exit(0)
print(f"flake-hunt: {len(failures)} test(s) failed at least once")
for name, seen in sorted(failures.items()):
    where = ", ".join(f"{platform} round {round_}" for platform, round_, _ in seen)
    print(f"\n=== {name}: failed {len(seen)} time(s): {where}")
    print(seen[0][2][-6000:])
sys.exit(1)
EOF
