#!/usr/bin/env bash
# Steps per second of the whole step loop with its barrier: veloria on a city
# of the build's choosing, driven by veloria-step over loopback, as an outside
# program would drive it. With no map given the city is empty, so the figure
# is the cost of the loop and the barrier alone.
#
# usage: bench/step_rate.sh [build dir, default build/] [map file]
# Environment: STEPS (default 20000), RUNS (default 3), LEVEL (log level,
# default warn).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build_dir=${1:-${BUILD_DIR:-$root/build}}
map=${2:-}
steps=${STEPS:-20000}
runs=${RUNS:-3}
level=${LEVEL:-warn}

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
if [[ -z $map ]]; then
  : >"$work/empty.map"
  map=$work/empty.map
fi
printf 'input:\n  map: {file: %s}\ncontrol:\n  step: {start: 0, total: %d, interval: 1}\n' \
  "$(realpath "$map")" "$steps" >"$work/run.yaml"

for _ in $(seq "$runs"); do
  syncer=$("$root/scripts/free-port" 54001)
  listen=$("$root/scripts/free-port" $((syncer + 1)))
  (cd "$work" && "$build_dir/bin/veloria" -config run.yaml -output "" -cache "" \
    -log.level "$level" -syncer "http://127.0.0.1:$syncer" -listen "127.0.0.1:$listen" \
    >"$work/veloria.out" 2>&1) &
  veloria_pid=$!
  "$build_dir/bin/veloria-step" -config "$work/run.yaml" -syncer "http://127.0.0.1:$syncer"
  wait "$veloria_pid"
done
