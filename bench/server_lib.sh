# Shared by the load scripts: starts a bench server that prints its port as
# its first output line, waits for it, and stops it when the script exits.
# usage: start_server <work dir> <server binary> [args...]; sets $port.

server_pid=
bench_work=
stop_server() {
  if [[ -n $server_pid ]]; then
    kill "$server_pid" 2>/dev/null || true
    wait "$server_pid" 2>/dev/null || true
  fi
  [[ -n $bench_work ]] && rm -rf "$bench_work"
}
trap stop_server EXIT

start_server() {
  bench_work=$1
  shift
  "$@" >"$bench_work/server.out" &
  server_pid=$!
  for _ in $(seq 100); do
    [[ -s $bench_work/server.out ]] && break
    sleep 0.05
  done
  port=$(head -n1 "$bench_work/server.out")
  [[ -n $port ]] || { echo "$(basename "$1") did not start" >&2; exit 1; }
}
