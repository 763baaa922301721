#!/usr/bin/env bash
# Veloria against SUMO on the same network and demand, in the same run.
#
# A netgenerate grid (N x N junctions, 300 m blocks, 2 lanes each way,
# signals guessed, sidewalks and crossings) and randomTrips.py demand routed
# by duarouter are made once and kept in the work directory, together with
# their import by `veloria-map import-sumo` (checked by `veloria-map check`).
# Then both simulators run the same number of 1 s steps, headless, at each
# thread count, with lane changing on (SUMO's default model, LC2013, without
# the sublane model; Veloria's MOBIL):
#
#   vehicle updates/s  vehicles on the road summed over the steps, divided by
#                      the wall time of the steps (loading excluded on both
#                      sides; SUMO's own "UPS" is printed beside ours)
#   memory / vehicle   peak resident memory of the process divided by the
#                      largest number of vehicles on the road at once
#
# usage: bench/sumo_race.sh [--grid 10|30] [--vehicles N] [--steps 1000]
#                           [--threads "1 2"] [--runs 1] [--work DIR] [--build DIR]
#                           [--sumo-only]
#
# With --runs N each side runs N times at each thread count and the table
# keeps the fastest run: other work on the machine only ever slows a run
# down. The load average before and after is printed; each run's line shows
# its processor time and share.
#
# --vehicles defaults to 10,000 on the 10 x 10 grid and 50,000 on the 30 x 30.
# The departures are spread evenly over the first half of the steps: the
# road fills for half the run (trips of about 2 km take several minutes at
# the speeds of a loaded grid), and the second half runs with the most
# vehicles at once. Any grid size works; 10 and 30 are the ones compared.
# Sidewalks and crossings are in the grid because Veloria's cities have them
# and the importer reads them; SUMO, without pedestrians, runs about as fast
# with them as without (47.3 s against 47.6 s of steps on the 10 x 10 grid).
# SUMO's --threads is passed through as it is; at 2 it was no faster here.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
helpers=$root/bench/sumo_race
grid=10
vehicles=""
steps=1000
threads="1 2"
runs=1
work=$root/build/sumo_race
build=$root/build
sumo_only=false
seed=1

usage() { sed -n '/^# usage:/,/--sumo-only]$/s/^# \{0,1\}//p' "$0" >&2; exit 2; }
die() { echo "sumo_race: $1" >&2; exit "${2:-1}"; }
# a / b with `digits` decimals.
ratio() { awk -v a="$1" -v b="$2" -v d="$3" 'BEGIN { printf "%.*f", d, a / b }'; }
while (($#)); do
  case $1 in
    --grid) grid=$2; shift 2 ;;
    --vehicles) vehicles=$2; shift 2 ;;
    --steps) steps=$2; shift 2 ;;
    --threads) threads=$2; shift 2 ;;
    --runs) runs=$2; shift 2 ;;
    --work) work=$2; shift 2 ;;
    --build) build=$2; shift 2 ;;
    --sumo-only) sumo_only=true; shift ;;
    -h | --help) usage ;;
    *) echo "sumo_race: unknown option $1" >&2 && usage ;;
  esac
done
for value in "$grid" "$steps" "$runs" ${vehicles:+"$vehicles"} $threads; do
  [[ $value =~ ^[1-9][0-9]*$ ]] || die "\"$value\" is not a positive whole number" 2
done
((grid >= 2)) || die "--grid needs at least 2 junctions a side" 2
if [[ -z $vehicles ]]; then
  if ((grid >= 30)); then vehicles=50000; else vehicles=10000; fi
fi
for tool in sumo netgenerate duarouter /usr/bin/time; do
  command -v "$tool" >/dev/null || die "$tool is missing: run scripts/install-deps"
done
export SUMO_HOME=${SUMO_HOME:-/usr/share/sumo}
[[ -f $SUMO_HOME/tools/randomTrips.py ]] ||
  die "no randomTrips.py under $SUMO_HOME/tools (sumo-tools)"

window=$((steps / 2))
((window >= 1)) || window=1
period=$(awk -v w="$window" -v n="$vehicles" 'BEGIN { printf "%.6g", w / n }')
case_dir=$work/grid${grid}_v${vehicles}_d${window}_s${seed}

# --- inputs (made once) -----------------------------------------------------

make_sumo_inputs() {
  local dir=$case_dir
  if [[ -f $dir/sumo.done ]]; then
    echo "sumo_race: inputs made before, in $dir"
    return
  fi
  echo "sumo_race: making the ${grid} x ${grid} grid and ${vehicles} trips in $dir"
  rm -rf "$dir.tmp" && mkdir -p "$dir.tmp"
  (
    cd "$dir.tmp"
    netgenerate --grid --grid.number "$grid" --grid.length 300 --default.lanenumber 2 \
      --tls.guess true --sidewalks.guess true --crossings.guess true -o grid.net.xml \
      >netgenerate.log 2>&1
    # Trips between edges at least two blocks apart, routed by duarouter so
    # that both simulators drive the same paths.
    /usr/bin/python3 "$SUMO_HOME/tools/randomTrips.py" -n grid.net.xml -o trips.xml \
      -r routes.rou.xml -b 0 -e "$window" -p "$period" --seed "$seed" --min-distance 600 \
      >randomtrips.log 2>&1
  ) || die "making the SUMO inputs failed; see $dir.tmp/*.log"
  local made
  made=$(grep -c '<vehicle ' "$dir.tmp/routes.rou.xml" || true)
  echo "sumo_race: $made vehicles routed"
  rm -rf "$dir" && mv "$dir.tmp" "$dir"
  touch "$dir/sumo.done"
}

last_lines() { tail -n "$1" "$2" | tr '\n' ' '; }

# Fills veloria_inputs_error when the import is not possible or fails.
veloria_inputs_error=""
make_veloria_inputs() {
  local dir=$case_dir/veloria tool=$build/bin/veloria-map
  if [[ -f $dir/done ]]; then
    echo "sumo_race: veloria-map check: $(tail -n 1 "$dir/check.log")"
    return
  fi
  if [[ ! -x $tool ]]; then
    veloria_inputs_error="$tool is not built (BUILD_TARGETS=veloria-map scripts/build)"
    return
  fi
  rm -rf "$dir" && mkdir -p "$dir"
  if ! "$tool" import-sumo -net "$case_dir/grid.net.xml" -routes "$case_dir/routes.rou.xml" \
    -out "$dir" >"$dir/import.log" 2>&1; then
    veloria_inputs_error="veloria-map import-sumo failed: $(last_lines 3 "$dir/import.log")"
    return
  fi
  if ! "$tool" check -map "$dir/map.pb" -persons "$dir/persons.pb" >"$dir/check.log" 2>&1; then
    veloria_inputs_error="veloria-map check found problems: $(last_lines 5 "$dir/check.log")"
    return
  fi
  grep -i warn "$dir/import.log" || true
  echo "sumo_race: veloria-map check: $(tail -n 1 "$dir/check.log")"
  touch "$dir/done"
}

# --- runs -------------------------------------------------------------------

# Prints "key=value" lines for one SUMO run with $1 threads.
run_sumo() {
  local t=$1 out=$case_dir/runs/sumo_t$1
  mkdir -p "$case_dir/runs"
  (cd "$case_dir" && /usr/bin/time -v sumo -n grid.net.xml -r routes.rou.xml --begin 0 \
    --end "$steps" --step-length 1 --threads "$t" --no-step-log --duration-log.statistics \
    --summary-output "$out.summary.xml" >"$out.log" 2>"$out.time") ||
    die "sumo failed; see $out.log and $out.time"
  "$helpers/figures.sh" sumo "$out.summary.xml" "$out.log" "$out.time"
}

# Prints "key=value" lines for one Veloria run, or "error=<why not>".
run_veloria() {
  local t=$1 out=$case_dir/runs/veloria_t$1 bench=$build/bin/city_race_bench
  mkdir -p "$case_dir/runs"
  if [[ -n $veloria_inputs_error ]]; then echo "error=$veloria_inputs_error"; return; fi
  if [[ ! -x $bench ]]; then
    echo "error=$bench is not built (BUILD_TARGETS=city_race_bench scripts/build)"
    return
  fi
  if ! /usr/bin/time -v "$bench" -map "$case_dir/veloria/map.pb" \
    -persons "$case_dir/veloria/persons.pb" -steps "$steps" -threads "$t" >"$out.log" 2>"$out.time"
  then
    local why
    why=$(grep -v '^[[:space:]]' "$out.time" | tail -n 3 | tr '\n' ' ')
    echo "error=city_race_bench failed: $why"
    return
  fi
  "$helpers/figures.sh" veloria "$out.log" "$out.time"
}

field() { sed -n "s/^$1=//p" <<<"$2"; }

echo "sumo_race: machine: $(nproc) cores; load before: $(uptime | sed 's/.*load average: //')"
make_sumo_inputs
$sumo_only || make_veloria_inputs
$sumo_only && veloria_inputs_error="not run (--sumo-only)"

veloria_error=""
declare -A sumo_ups veloria_ups sumo_mem veloria_mem
# One line of figures of a run.
report() {
  local side=$1 t=$2 lines=$3
  printf '  %-7s %s thread(s): %s vehicle-steps in %s s of steps (%s s in all, CPU %s s, %s%%);' \
    "$side" "$t" "$(field vehicle_steps "$lines")" "$(field loop_seconds "$lines")" \
    "$(field wall_seconds "$lines")" "$(field cpu_seconds "$lines")" \
    "$(field cpu_percent "$lines")"
  printf ' peak %s on the road; %s ended; mean speed %s m/s; peak RSS %s MiB; %s ups' \
    "$(field peak_running "$lines")" "$(field ended "$lines")" "$(field mean_speed "$lines")" \
    "$(field peak_rss_mib "$lines")" "$(field ups "$lines")"
  if [[ $side == SUMO ]]; then
    printf ' (SUMO says %s); %s teleports' "$(field sumo_ups "$lines")" \
      "$(field teleports "$lines")"
  fi
  echo
}

# Whether the run's figures $2 beat the ups $1 kept so far (none yet: "").
faster() { [[ -z $1 ]] || awk -v a="$(field ups "$2")" -v b="$1" 'BEGIN { exit !(a > b) }'; }

for t in $threads; do
  for ((run = 1; run <= runs; ++run)); do
    echo "sumo_race: SUMO, $t thread(s), run $run of $runs..."
    s=$(run_sumo "$t")
    report SUMO "$t" "$s"
    if faster "${sumo_ups[$t]:-}" "$s"; then
      sumo_ups[$t]=$(field ups "$s")
      sumo_mem[$t]=$(field bytes_per_vehicle "$s")
    fi
    echo "sumo_race: Veloria, $t thread(s), run $run of $runs..."
    v=$(run_veloria "$t")
    veloria_error=$(field error "$v")
    if [[ -n $veloria_error ]]; then
      echo "  Veloria $t thread(s): not available: $veloria_error"
      continue
    fi
    report Veloria "$t" "$v"
    if faster "${veloria_ups[$t]:-}" "$v"; then
      veloria_ups[$t]=$(field ups "$v")
      veloria_mem[$t]=$(field bytes_per_vehicle "$v")
    fi
  done
done
echo "sumo_race: load after: $(uptime | sed 's/.*load average: //')"

# --- the table ----------------------------------------------------------------

first=${threads%% *}
row() { printf '%-12s %8s %7s %14s %14s %8s %12s %12s %12s %12s\n' "$@"; }
echo
row network vehicles threads "Veloria ups" "SUMO ups" ratio "Vel B/veh" "SUMO B/veh" \
  "Vel speedup" "SUMO speedup"
for t in $threads; do
  v_ups=${veloria_ups[$t]:-n/a} v_mem=${veloria_mem[$t]:-n/a}
  v_ratio=n/a v_speedup=n/a
  s_speedup=$(ratio "${sumo_ups[$t]}" "${sumo_ups[$first]}" 2)
  if [[ $v_ups != n/a ]]; then
    v_ratio=$(ratio "$v_ups" "${sumo_ups[$t]}" 1)
    v_speedup=$(ratio "$v_ups" "${veloria_ups[$first]}" 2)
  fi
  row "grid${grid}x${grid}" "$vehicles" "$t" "$v_ups" "${sumo_ups[$t]}" "$v_ratio" "$v_mem" \
    "${sumo_mem[$t]}" "$v_speedup" "$s_speedup"
done
echo "(ups: vehicle updates per second; B/veh: peak resident bytes per vehicle on the"
echo " road, at the peak; speedup: ups over the ups at $first thread(s))"
if [[ -z ${veloria_ups[$first]:-} ]]; then
  echo
  echo "Veloria side not available: $veloria_error"
fi
