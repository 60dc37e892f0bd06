#!/usr/bin/env bash
# ptzpatrold against a hostile client, on loopback only, bounded in count and
# time (about a minute): a throwaway cluster, a camera simulator with a camera
# and a patrol, one ptzpatrold and one with a token file, then
# attack_client.py (header flood, slow heads, long bodies, malformed bodies,
# event streams, token guessing) while /healthz is timed and a run started
# over the API must move the camera. Prints the figures it measured.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
build=${BUILD_DIR:-build}
case "$build" in /*) ;; *) build="$root/$build" ;; esac
ptz="$build/tool/ptzpatrol"
ptzd=${PTZPATROLD:-$build/service/ptzpatrold}  # another build to compare
camsim="$build/camsim/camsim"
for b in "$ptz" "$ptzd" "$camsim"; do
  [ -x "$b" ] || { echo "attack: $b not built" >&2; exit 1; }
done

work=$(mktemp -d /tmp/ptz-attack.XXXXXX)
chmod 755 "$work"  # the cluster may run as another user (as root: postgres)
pids=()
cleanup() {
  local rc=$?
  trap - EXIT INT TERM
  set +e
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null; wait "$pid" 2>/dev/null; done
  "$root/scripts/pg_cluster.sh" stop "$work/pg" >/dev/null 2>&1
  [ "$rc" -ne 0 ] && [ -s "$work/ptzpatrold.log" ] && tail -n 20 "$work/ptzpatrold.log" >&2
  rm -rf "$work"
  exit "$rc"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

unset PGHOSTADDR PGPORT PGPASSWORD PGSERVICE
"$root/scripts/pg_cluster.sh" start "$work/pg" >/dev/null
export PGHOST="$work/pg" PGUSER=ptz PGDATABASE=ptztest

CAMSIM_QUIET=1 "$camsim" >"$work/sim.out" 2>"$work/sim.err" &
pids+=($!)
for _ in $(seq 250); do grep -q CAMSIM_PORT= "$work/sim.out" 2>/dev/null && break; sleep 0.02; done
sim=$(sed -n 's/^CAMSIM_PORT=//p' "$work/sim.out")
[ -n "$sim" ] || { echo "attack: the camera simulator did not start" >&2; exit 1; }

export PTZ_CAMERA_PASSWORD=secret
camera=$("$ptz" --json camera add --host 127.0.0.1 --port "$sim" --user admin | jq -r .id)
patrol=$("$ptz" --json patrol create "$camera" "Attack tour" --stay 1 1 2 | jq -r .id)

start_service() {  # start_service NAME [options]: sets pid and address
  "$ptzd" --listen 127.0.0.1:0 --poll 1 --stderr "${@:2}" >"$work/$1.out" 2>>"$work/ptzpatrold.log" &
  pid=$!
  pids+=("$pid")
  for _ in $(seq 250); do grep -q '^listening on ' "$work/$1.out" 2>/dev/null && break; sleep 0.02; done
  address=$(sed -n 's/^listening on //p' "$work/$1.out")
  [ -n "$address" ] || { echo "attack: ptzpatrold ($1) did not start" >&2; exit 1; }
}
start_service plain
plain_pid=$pid plain=$address
head -c 32 /dev/urandom | base64 -w0 >"$work/token"
chmod 600 "$work/token"
start_service token --token-file "$work/token"
# Both serve once they joined (their lease taken).
for _ in $(seq 200); do
  curl -sf "http://$plain/healthz" >/dev/null && curl -sf "http://$address/healthz" >/dev/null && break
  sleep 0.1
done

PTZD=$plain PTZD_PID=$plain_pid PTZD_TOKEN=$address TOKEN=$(cat "$work/token") CAMERA=$camera \
  PATROL=$patrol SIM=$sim timeout -k 10 170 python3 "$root/scripts/checks.d/attack_client.py"
