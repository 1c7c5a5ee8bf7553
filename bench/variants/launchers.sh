#!/usr/bin/env bash
# How often relay_duel's exploring runs catch a broken vesk that is reached through a launcher, as products
# are reached through shims, supervisors and scripts: one variant (default claim-by-copy, a patch beside this
# script) reached in four ways, N exploring runs each:
#   direct       VESK_EXECUTABLE is vesk itself
#   waits        a shell script that runs vesk as a child and waits for it (no exec)
#   setsid       a script that starts the listener with `setsid -f -w` (a session of its own, waited for)
#   background   a script that starts the listener in the background and exits at once
# Each TREE given (a checkout of this repository, default: this one) gets a release build of relay_duel in a
# folder of its own whose VESK_EXECUTABLE is a link that the script points at vesk or at the launcher of the
# row; every tree reaches the same vesk, built from this tree with the variant applied. The trees take turns,
# launcher by launcher, so that they share the machine's state. For each row and tree the script prints the
# runs that failed (caught) and the summary line that relay_duel printed. Linux only.
#
# Usage: bench/variants/launchers.sh [--runs N] [--variant NAME] [TREE...]
set -euo pipefail

here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
root="$(git -C "$here" rev-parse --show-toplevel)"
runs=200
variant=claim-by-copy
trees=()
while (($#)); do
    case "$1" in
    --runs)
        [[ "${2:-}" =~ ^[1-9][0-9]*$ ]] || {
            echo "launchers: --runs needs a positive whole number, got '${2:-}'" >&2
            exit 2
        }
        runs="$2"
        shift 2
        ;;
    --variant)
        [[ -f "$here/${2:-}.patch" ]] || {
            echo "launchers: no variant named '${2:-}' (no $here/${2:-}.patch)" >&2
            exit 2
        }
        variant="$2"
        shift 2
        ;;
    -h | --help)
        sed -n '2,/^set -euo/p' "$0" | sed '$d; s/^# \{0,1\}//'
        exit 0
        ;;
    -*)
        echo "launchers: unknown option '$1' (see --help)" >&2
        exit 2
        ;;
    *)
        git -C "$1" rev-parse --show-toplevel >/dev/null 2>&1 || {
            echo "launchers: '$1' is no checkout of this repository" >&2
            exit 2
        }
        trees+=("$(git -C "$1" rev-parse --show-toplevel)")
        shift
        ;;
    esac
done
((${#trees[@]})) || trees=("$root")

work="$root/build/launchers"
mkdir -p "$work"
log="$work/launchers.log"
: >"$log"
link="$work/vesk"

# copy TREE FOLDER: the tree's files as they are in its work tree
copy() {
    mkdir -p "$2"
    (cd "$1" && git ls-files -z --cached --others --exclude-standard | tar --null -T - -cf -) | tar -xf - -C "$2"
}

build() {
    local source="$1" target="$2"
    shift 2
    (cd "$source" && cmake --preset release -DRELAY_DUEL_TESTS=OFF "$@" >>"$log" 2>&1) &&
        nice -n 10 cmake --build "$source/build/release" -j2 --target "$target" >>"$log" 2>&1
}

echo "building vesk with $variant ..." >&2
product="$work/product"
rm -rf "$product"
copy "$root" "$product"
patch -s -p1 -d "$product" --no-backup-if-mismatch <"$here/$variant.patch" >>"$log" 2>&1
build "$product" vesk || {
    echo "launchers: the build of vesk with $variant failed (see $log)" >&2
    exit 1
}
vesk="$product/build/release/bin/vesk"

programs=()
for i in "${!trees[@]}"; do
    echo "building relay_duel of ${trees[$i]} ..." >&2
    source="$work/tree-$i"
    copy "${trees[$i]}" "$source"
    build "$source" relay_duel -DVESK_EXECUTABLE="$link" || {
        echo "launchers: the build of relay_duel in ${trees[$i]} failed (see $log)" >&2
        exit 1
    }
    programs+=("$source/build/release/bin/relay_duel")
done

launchers="$work/launch"
mkdir -p "$launchers"
cat >"$launchers/waits" <<EOF
#!/bin/sh
"$vesk" "\$@"
exit \$?
EOF
cat >"$launchers/setsid" <<EOF
#!/bin/sh
if [ "\$1" = poll ]; then exec setsid -f -w "$vesk" "\$@"; fi
exec "$vesk" "\$@"
EOF
cat >"$launchers/background" <<EOF
#!/bin/sh
if [ "\$1" = poll ]; then
    "$vesk" "\$@" &
    exit 0
fi
exec "$vesk" "\$@"
EOF
chmod +x "$launchers"/*

printf '%-10s | %-5s | %9s | %s\n' launcher tree caught "summary"
for launcher in direct waits setsid background; do
    if [[ $launcher == direct ]]; then ln -sfn "$vesk" "$link"; else ln -sfn "$launchers/$launcher" "$link"; fi
    for i in "${!programs[@]}"; do
        out="$(mktemp)"
        status=0
        "${programs[$i]}" --repeat "$runs" -q -Z unstable-options --explore-schedules --timeout 60 >"$out" 2>>"$log" ||
            status=$?
        { echo "== $launcher, ${trees[$i]}: status $status"; cat "$out"; } >>"$log"
        caught="$(python3 - "$out" "$runs" "$here" <<'PY'
import sys
sys.path.insert(0, sys.argv[3])
from run_marks import run_marks
marks = run_marks(open(sys.argv[1], errors="replace").read())
print(f"{marks.count('F')}/{sys.argv[2]}" if len(marks) == int(sys.argv[2]) else f"cut@{len(marks)}")
PY
)"
        summary="$(grep -o 'schedule exploration: .*' "$out" | tail -n 1 | sed 's/^schedule exploration: //')"
        printf '%-10s | %-5s | %9s | %s\n' "$launcher" "$i" "$caught" "${summary:-(none; status $status)}"
        rm -f "$out"
    done
done
rm -f "$link"
for i in "${!trees[@]}"; do echo "tree $i: ${trees[$i]} ($(git -C "${trees[$i]}" log -1 --format=%h))"; done
echo "(runs: $runs per launcher and tree; details in $log)"
