#!/usr/bin/env bash
# Unary calls per second of the ping service under real load tools: h2load
# (Connect binary and gRPC over cleartext HTTP/2) and wrk (Connect binary over
# HTTP/1.1). Starts bin/ping_server of the build on a free loopback port.
#
# usage: bench/rpc_load.sh [build dir, default build/]
# Environment: REQUESTS (h2load, default 200000), DURATION (wrk, default 10s),
# CLIENTS (connections, default 8), STREAMS (h2load streams per connection,
# default 32).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build_dir=${1:-${BUILD_DIR:-$root/build}}
requests=${REQUESTS:-200000}
duration=${DURATION:-10s}
clients=${CLIENTS:-8}
streams=${STREAMS:-32}

work=$(mktemp -d)
# shellcheck source=bench/server_lib.sh
source "$root/bench/server_lib.sh"
start_server "$work" "$build_dir/bin/ping_server"
url=http://127.0.0.1:$port/city.ping.v1.PingService/Ping

# An empty PingRequest is no bytes at all in Connect (h2load cannot send an
# empty file, so the method is set by hand) and one empty length-prefixed
# message in gRPC.
printf '\0\0\0\0\0' >"$work/grpc.body"

# Prints a command as it can be run again.
show() {
  printf '$'
  printf ' %q' "$@"
  printf '\n'
}

# Prints "<name>: <calls/s> calls/s" from h2load's report, after checking
# that every request got a 2xx answer.
h2load_run() {
  local name=$1
  shift
  local command=(h2load -n "$requests" -c "$clients" -m "$streams" -t 1 "$@" "$url")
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

h2load_run "Connect binary over HTTP/2" \
  -H ':method: POST' -H 'content-type: application/proto'
# h2load sees only the HTTP status, which gRPC keeps at 200 for failed calls,
# so one call through curl first shows that this request succeeds.
if ! curl -s --http2-prior-knowledge -H 'content-type: application/grpc' -H 'te: trailers' \
  --data-binary @"$work/grpc.body" -D - -o /dev/null "$url" | grep -q '^grpc-status: 0[[:space:]]*$'; then
  echo "gRPC over HTTP/2: the ping call fails" >&2
  exit 1
fi
h2load_run "gRPC over HTTP/2" \
  -d "$work/grpc.body" -H 'content-type: application/grpc' -H 'te: trailers'

cat >"$work/post.lua" <<'EOF'
wrk.method = "POST"
wrk.body = ""
wrk.headers["Content-Type"] = "application/proto"
EOF
command=(wrk -t 1 -c "$clients" -d "$duration" -s "$work/post.lua" "$url")
show "${command[@]}"
"${command[@]}" >"$work/wrk.out"
# wrk reports answers other than 2xx and 3xx, and socket errors.
if grep -q 'Non-2xx\|Socket errors' "$work/wrk.out"; then
  cat "$work/wrk.out" >&2
  echo "Connect binary over HTTP/1.1: not every call succeeded" >&2
  exit 1
fi
echo "Connect binary over HTTP/1.1: $(awk '/^Requests\/sec:/ {print $2}' "$work/wrk.out") calls/s"
