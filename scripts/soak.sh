#!/usr/bin/env bash
# Runs relay_duel's stress mode against the vesk built here: the case N times in a row (default 50), with
# the failed runs counted and the failure rate bounded. Further arguments go to relay_duel.
# Usage: scripts/soak.sh [N] [preset] [ARGS...]   (preset defaults to release; build it first with scripts/run.sh)
set -euo pipefail
cd "$(dirname "$0")/.."
runs=${1:-50}
program=build/${2:-release}/bin/relay_duel
exec "$program" --repeat "$runs" "${@:3}"
