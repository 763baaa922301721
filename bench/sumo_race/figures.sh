#!/usr/bin/env bash
# The figures of one run of bench/sumo_race.sh as "key=value" lines:
#
#   vehicle_steps      vehicles on the road summed over the steps
#   peak_running       most vehicles on the road at once
#   ended              drives ended (arrived) by the last step
#   mean_speed         mean speed of a vehicle on the road, m/s
#   loop_seconds       wall time of the steps
#   wall_seconds       wall time of the whole process (loading included)
#   cpu_seconds        processor time of the whole process (user and system),
#   cpu_percent        and its share of the wall time: below 100 x threads,
#                      other processes took the processors (or threads idled)
#   peak_rss_mib       peak resident memory of the process
#   ups                vehicle_steps / loop_seconds
#   bytes_per_vehicle  peak resident memory / peak_running
#
#   figures.sh sumo SUMMARY.xml SUMO_LOG TIME_LOG   (SUMO: also sumo_ups, teleports)
#   figures.sh veloria BENCH_LOG TIME_LOG           (city_race_bench's own lines)
#
# TIME_LOG is what `/usr/bin/time -v` wrote.
set -euo pipefail

# Elapsed and peak resident memory from /usr/bin/time -v.
time_figures() {
  awk -F': ' '
    /Elapsed \(wall clock\) time/ {
      n = split($NF, p, ":"); s = 0
      for (i = 1; i <= n; i++) s = s * 60 + p[i]
      printf "wall_seconds=%.2f\n", s
    }
    /Maximum resident set size/ { printf "peak_rss_kib=%d\npeak_rss_mib=%.1f\n", $NF, $NF / 1024 }
    /User time \(seconds\)|System time \(seconds\)/ { cpu += $NF }
    /Percent of CPU this job got/ { sub(/%/, "", $NF); printf "cpu_percent=%d\n", $NF }
    END { printf "cpu_seconds=%.2f\n", cpu }
  ' "$1"
}

# ups and bytes per vehicle from the lines gathered so far.
derived() {
  awk -F= '{ v[$1] = $2 }
    END {
      if (v["loop_seconds"] > 0) printf "ups=%.0f\n", v["vehicle_steps"] / v["loop_seconds"]
      if (v["peak_running"] > 0)
        printf "bytes_per_vehicle=%.0f\n", v["peak_rss_kib"] * 1024 / v["peak_running"]
    }'
}

case ${1:-} in
  sumo)
    lines=$(
      # One <step> element per step: "running" is the count after the step,
      # "meanSpeed" their mean speed, "ended" the trips ended so far.
      awk '/<step / {
          r = $0; sub(/.* running="/, "", r); sub(/".*/, "", r)
          v = $0; sub(/.* meanSpeed="/, "", v); sub(/".*/, "", v)
          e = $0; sub(/.* ended="/, "", e); sub(/".*/, "", e)
          s += r; if (r + 0 > m) m = r + 0
          if (v + 0 >= 0) speed += r * v
        }
        END {
          printf "vehicle_steps=%d\npeak_running=%d\nended=%d\n", s, m, e
          if (s > 0) printf "mean_speed=%.2f\n", speed / s
        }' "$2"
      # SUMO prints its step-loop time under "Performance:" as "Duration:
      # 47.27s" (or "850ms"); the "Duration" of its trip statistics is another.
      awk '
        /^Performance:/ { perf = 1; next }
        /^[^ ]/ { perf = 0 }
        !perf && /Duration/ { next }
        /^ *Duration: [0-9.]+ms$/ {
          sub(/ms$/, "", $2); printf "loop_seconds=%.3f\n", $2 / 1000; next
        }
        /^ *Duration: [0-9.]+s$/ { sub(/s$/, "", $2); printf "loop_seconds=%.3f\n", $2; next }
        /^ *Duration: [0-9:.]+$/ {
          n = split($2, p, ":"); s = 0
          for (i = 1; i <= n; i++) s = s * 60 + p[i]
          printf "loop_seconds=%.3f\n", s
        }
        /^ *UPS: / { printf "sumo_ups=%.0f\n", $2 }
        /^Teleports: / { teleports = $2 }
        END { printf "teleports=%d\n", teleports }  # no line when there were none
      ' "$3"
      time_figures "$4"
    )
    ;;
  veloria)
    lines=$(grep -E '^(vehicle_steps|peak_running|ended|mean_speed|loop_seconds|load_seconds)=' "$2"
      time_figures "$3")
    ;;
  *)
    echo "usage: figures.sh sumo SUMMARY LOG TIME | figures.sh veloria LOG TIME" >&2
    exit 2
    ;;
esac
echo "$lines"
derived <<<"$lines"
