#!/usr/bin/env bash
# Calls per second of the organisation service under h2load over cleartext
# HTTP/2: GetCurrency (one agent) and BatchDeltaUpdate (100 agents per call),
# each in Connect binary and gRPC. Starts bin/economy_server of the build on a
# free loopback port and checks afterwards that every BatchDeltaUpdate call
# reached the store.
#
# usage: bench/economy_load.sh [build dir, default build/]
# Environment: REQUESTS (per run, default 100000), CLIENTS (connections,
# default 8), STREAMS (streams per connection, default 32), THREADS (h2load
# threads, default 1).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build_dir=${1:-${BUILD_DIR:-$root/build}}
requests=${REQUESTS:-100000}
clients=${CLIENTS:-8}
streams=${STREAMS:-32}
threads=${THREADS:-1}

work=$(mktemp -d)
# shellcheck source=bench/server_lib.sh
source "$root/bench/server_lib.sh"
start_server "$work" "$build_dir/bin/economy_server" "$work"
base=http://127.0.0.1:$port/city.economy.v2.OrgService

# Prints a command as it can be run again.
show() {
  printf '$'
  printf ' %q' "$@"
  printf '\n'
}

# Prints "<name>: <calls/s> calls/s" from h2load's report, after checking
# that every request got a 2xx answer. (A gRPC error also comes with 200;
# the store check at the end covers the gRPC runs of BatchDeltaUpdate.)
h2load_run() {
  local name=$1 method=$2
  shift 2
  local command=(h2load -n "$requests" -c "$clients" -m "$streams" -t "$threads" "$@"
                 "$base/$method")
  show "${command[@]}"
  "${command[@]}" >"$work/h2load.out"
  local succeeded ok rate
  succeeded=$(awk '/^requests:/ {print $8}' "$work/h2load.out")
  ok=$(awk '/^status codes:/ {print $3}' "$work/h2load.out")
  rate=$(awk '/^finished in/ {print $4}' "$work/h2load.out")
  if [[ $succeeded != "$requests" || $ok != "$requests" ]]; then
    cat "$work/h2load.out" >&2
    echo "$name: not every call succeeded" >&2
    exit 1
  fi
  echo "$name: $rate calls/s"
}

connect=(-H 'content-type: application/proto')
grpc=(-H 'content-type: application/grpc' -H 'te: trailers')
h2load_run "GetCurrency, Connect binary" GetCurrency -d "$work/get_currency.proto" "${connect[@]}"
h2load_run "GetCurrency, gRPC" GetCurrency -d "$work/get_currency.grpc" "${grpc[@]}"
h2load_run "BatchDeltaUpdate (100 agents), Connect binary" BatchDeltaUpdate \
  -d "$work/batch_delta.proto" "${connect[@]}"
h2load_run "BatchDeltaUpdate (100 agents), gRPC" BatchDeltaUpdate \
  -d "$work/batch_delta.grpc" "${grpc[@]}"

kill "$server_pid"
wait "$server_pid"
server_pid=
expected=$((2 * requests))
got=$(awk '/^agent 1 currency/ {print $4}' "$work/server.out")
if [[ $got != "$expected" ]]; then
  echo "the store saw $got BatchDeltaUpdate calls, not $expected" >&2
  exit 1
fi
echo "store check: agent 1 received $got deltas, one per BatchDeltaUpdate call"
