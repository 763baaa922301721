#!/bin/bash
# Stops the cluster pg-up.sh started in <dir> and removes it.
set -u
as_owner=()
if [ "$(id -u)" -eq 0 ]; then as_owner=(runuser -u postgres --); fi
"${as_owner[@]}" /usr/lib/postgresql/15/bin/pg_ctl -D "$1/data" -m fast -w -t 60 stop >/dev/null
rm -rf "$1"
