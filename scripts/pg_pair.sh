#!/usr/bin/env bash
# Throwaway PostgreSQL primary with a streaming standby, for the failover test.
#
#   pg_pair.sh start DIR [PORT1 PORT2] a primary on 127.0.0.1:PORT1 (schema loaded,
#                                      database ptztest, user ptz) and its standby on
#                                      127.0.0.1:PORT2 (default: free ports), asynchronous,
#                                      caught up; DIR/env names both for libpq
#   pg_pair.sh promote DIR [SECONDS]   stop the primary (fast shutdown), wait SECONDS
#                                      (default 0), promote the standby
#   pg_pair.sh stop DIR                stop both and remove DIR
#
# DIR/env holds "PGHOST=127.0.0.1,127.0.0.1 PGPORT=PORT1,PORT2
# PGTARGETSESSIONATTRS=read-write PGUSER=ptz PGDATABASE=ptztest". Like
# pg_cluster.sh: unprivileged server user, trust on loopback only.
set -euo pipefail

cmd=${1:?usage: pg_pair.sh start|promote|stop DIR [PORT1 PORT2 | SECONDS]}
dir=${2:?usage: pg_pair.sh start|promote|stop DIR [PORT1 PORT2]}
here=$(cd "$(dirname "$0")" && pwd)
schema="$here/../hostlib/db/schema.sql"

bindir=$(ls -d /usr/lib/postgresql/*/bin 2>/dev/null | sort -V | tail -n 1)
[ -x "$bindir/initdb" ] || { echo "pg_pair: PostgreSQL server binaries not found" >&2; exit 1; }

as_owner() {
  if [ "$(id -u)" -eq 0 ]; then
    runuser -u "$(stat -c %U "$dir")" -- "$@"
  else
    "$@"
  fi
}

# server_start NAME PORT
server_start() {
  as_owner "$bindir/pg_ctl" -D "$dir/$1" -l "$dir/$1.log" -w -t 60 \
    -o "-c listen_addresses=127.0.0.1 -p $2 -c unix_socket_directories='$dir' -c fsync=off -c max_connections=100" \
    start >/dev/null || { cat "$dir/$1.log" >&2; exit 1; }
}

case "$cmd" in
start)
  free_port() {
    python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
  }
  port1=${3:-$(free_port)}
  port2=${4:-$(free_port)}
  [ "$port1" != "$port2" ] || port2=$(free_port)
  [ -d "$dir" ] && "$0" stop "$dir" >/dev/null
  mkdir -p "$dir"
  if [ "$(id -u)" -eq 0 ]; then
    user=postgres
    id -u "$user" >/dev/null 2>&1 || user=nobody
    chown "$user" "$dir"
  fi
  chmod 700 "$dir"
  # initdb's trust rules cover local and loopback connections, replication included.
  as_owner "$bindir/initdb" -D "$dir/primary" -U ptz -A trust -E UTF8 --locale=C.UTF-8 -N >"$dir/initdb.log" 2>&1 ||
    { cat "$dir/initdb.log" >&2; exit 1; }
  chmod 755 "$dir"
  server_start primary "$port1"
  as_owner "$bindir/createdb" -h 127.0.0.1 -p "$port1" -U ptz ptztest
  psql -X -q -v ON_ERROR_STOP=1 -h 127.0.0.1 -p "$port1" -U ptz -d ptztest -f "$schema" >/dev/null
  as_owner "$bindir/pg_basebackup" -h 127.0.0.1 -p "$port1" -U ptz -D "$dir/standby" -R -X stream -c fast -N >/dev/null
  server_start standby "$port2"
  echo "PGHOST=127.0.0.1,127.0.0.1 PGPORT=$port1,$port2 PGTARGETSESSIONATTRS=read-write PGUSER=ptz PGDATABASE=ptztest" >"$dir/env"
  # Streaming before anything is written that the test relies on.
  for _ in $(seq 1 100); do
    streaming=$(psql -X -At -h 127.0.0.1 -p "$port1" -U ptz -d ptztest \
      -c "SELECT count(*) FROM pg_stat_replication WHERE state = 'streaming'")
    [ "$streaming" = 1 ] && break
    sleep 0.1
  done
  [ "$streaming" = 1 ] || { echo "pg_pair: the standby does not stream" >&2; exit 1; }
  echo "pg_pair: primary on 127.0.0.1:$port1, standby on 127.0.0.1:$port2 in $dir"
  ;;
promote)
  as_owner "$bindir/pg_ctl" -D "$dir/primary" -w -t 60 -m fast stop >/dev/null
  sleep "${3:-0}"
  as_owner "$bindir/pg_ctl" -D "$dir/standby" -w -t 60 promote >/dev/null
  ;;
stop)
  for node in primary standby; do
    if [ -f "$dir/$node/postmaster.pid" ]; then
      as_owner "$bindir/pg_ctl" -D "$dir/$node" -w -t 60 -m immediate stop >/dev/null 2>&1 || true
    fi
  done
  rm -rf "$dir"
  echo "pg_pair: stopped $dir"
  ;;
*)
  echo "usage: pg_pair.sh start|promote|stop DIR [PORT1 PORT2]" >&2
  exit 2
  ;;
esac
