#!/bin/bash
# Starts a throwaway PostgreSQL 15 cluster on a free loopback port for one
# test and prints two lines: "PGTMP=<dir>" and "PGURI=<uri>". Stop it with
# pg-down.sh <dir>. As root the server runs as the user postgres (initdb
# refuses root); otherwise as the calling user.
set -euo pipefail
PGBIN=/usr/lib/postgresql/15/bin
PGTMP=$(mktemp -d -t veloria-pg.XXXXXX)
as_owner=()
if [ "$(id -u)" -eq 0 ]; then
  chown postgres:postgres "$PGTMP"
  as_owner=(runuser -u postgres --)
fi
PORT=$(/usr/bin/python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
cd "$PGTMP"
"${as_owner[@]}" "$PGBIN/initdb" -D "$PGTMP/data" -U postgres -A trust -E UTF8 --locale=C.UTF-8 \
  --no-sync >"$PGTMP/initdb.log" 2>&1 || { cat "$PGTMP/initdb.log" >&2; exit 1; }
"${as_owner[@]}" "$PGBIN/pg_ctl" -D "$PGTMP/data" -l "$PGTMP/server.log" -w -t 60 \
  -o "-p $PORT -k $PGTMP -c listen_addresses=127.0.0.1 -c fsync=off -c synchronous_commit=off -c full_page_writes=off" \
  start >/dev/null || { cat "$PGTMP/server.log" >&2; exit 1; }
"${as_owner[@]}" "$PGBIN/createdb" -h 127.0.0.1 -p "$PORT" -U postgres testdb
echo "PGTMP=$PGTMP"
echo "PGURI=postgresql://postgres@127.0.0.1:$PORT/testdb"
