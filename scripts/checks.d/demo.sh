#!/usr/bin/env bash
# `scripts/demo --serve` as the README tells it: the build's progress (camsim is linked again), each
# snapshot the simulator's image of the preset its caption names, the service scene, the printed
# environment (status, camera list, a run on a held camera exits 82), SIGTERM: exit 0, nothing left.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
build=${BUILD_DIR:-build}
case "$build" in /*) ;; *) build="$root/$build" ;; esac
tmp=$(mktemp -d /tmp/ptzdemo-check.XXXXXX)
out=$tmp/demo log=$tmp/demo.log demo_pid="" sim_pid=""  # the demo empties its DEMO_DIR
trap 'set +e; kill -TERM $demo_pid $sim_pid 2>/dev/null; wait $demo_pid $sim_pid 2>/dev/null; rm -rf "$tmp"' EXIT
fail() { echo "demo: $*" >&2; tail -n 40 "$log" >&2; exit 1; }
# Its own database: a throwaway cluster even when the caller has PG* set.
unset PGHOST PGHOSTADDR PGPORT PGDATABASE PGUSER PGPASSWORD PGSERVICE
rm -f "$build/camsim/camsim"
BUILD_DIR="$build" DEMO_DIR="$out" timeout -k 10 600 "$root/scripts/demo" --serve >"$log" 2>&1 &
demo_pid=$!
for _ in $(seq 3000); do  # at most 10 minutes, as the timeout
  grep -q '^ *export PATH=' "$log" && break
  kill -0 "$demo_pid" 2>/dev/null || break
  sleep 0.2
done
grep -q '^ *export PATH=' "$log" || fail "no environment printed"
grep -Eq '^ +\[ *[0-9]+%\] Linking camsim' "$log" || fail "no progress line of the build"

# Runs of 2, 3 presets (3, 4 moves); guard: 1, the direct run (its return's picture may be left out), 3.
count() { find "$out/$1" -name '*.jpg' | wc -l; }
[ "$(count http)" -eq 3 ] && [ "$(count mjpeg)" -eq 4 ] && [ "$(count guard)" -ge 5 ] ||
  fail "$(count http) HTTP, $(count mjpeg) MJPEG, $(count guard) guard snapshots; expected 3, 4, 5 or more"
CAMSIM_QUIET=1 "$build/camsim/camsim" >"$tmp/sim.out" 2>/dev/null & sim_pid=$!
sim="http://127.0.0.1:$(for _ in $(seq 100); do sed -n 's/^CAMSIM_PORT=//p' "$tmp/sim.out" | grep . && break; sleep 0.05; done)"
curl -sf --max-time 5 "$sim/control/presets" >"$tmp/presets.tsv" || fail "camsim did not start"
rows() {  # a digest of the grey pixels below the clock's blocks (top left, within 32 rows up to 640 wide)
  ffmpeg -nostdin -v error -i "$1" -vf "crop=iw:ih-32:0:32" -f rawvideo -pix_fmt gray - | md5sum
}
pictures=0
while IFS=$'\t' read -r src position name; do
  size=$(ffprobe -v error -show_entries stream=width,height -of csv=p=0:s=x "$out/$src" </dev/null) ||
    fail "the page names $src, not a readable JPEG"
  curl -sf --max-time 5 -o "$tmp/ref.jpg" "$sim/control/view?preset=$position&width=${size%x*}&height=${size#*x}" ||
    fail "no image of preset $position"
  [ "$(rows "$out/$src")" = "$(rows "$tmp/ref.jpg")" ] && grep -qxF "$position"$'\t'"$name" "$tmp/presets.tsv" ||
    fail "$src, captioned position $position $name, is not the camera's image at that preset"
  pictures=$((pictures + 1))
done < <(sed -n 's/.*<img src="\([^"]*\)".*position \([0-9]*\) \([^<]*\)<br>.*/\1\t\2\t\3/p' "$out/index.html")
[ "$pictures" -eq "$(find "$out" -name '*.jpg' | wc -l)" ] || fail "the page shows $pictures of the snapshots"

# The service scene: the guard's run seen while the entry was in force, then
# the entry ended and the run with it; the service's log kept.
jq -e '.cameras[0] | .guard == "running" and .run.running and .run.type == "guard" and .entry.mode == "first"' \
  "$out/service/status-running.json" >/dev/null || fail "status-running.json shows no guard run"
jq -e '.cameras[0] | .entry == null and (.run.running | not) and .guard != "running" and .run.moves > 0' \
  "$out/service/status-ended.json" >/dev/null || fail "status-ended.json shows a run or an entry"
[ -s "$out/service/ptzpatrold.log" ] || fail "no ptzpatrold.log"

eval "$(sed -n 's/^ *export /export /p' "$log")"
ptzpatrol --json status | jq -e '[.cameras[]] | length == 2' >/dev/null || fail "status: not the demo's 2 cameras"
[ "$(ptzpatrol --json camera list | jq -s length)" -eq 2 ] || fail "camera list: not the demo's 2 cameras"
ptzpatrol hold 1 --for 60 >/dev/null || fail "hold: exit $?"
rc=0; ptzpatrol run "$(ptzpatrol --json patrol list 1 | jq -rs '.[0].id')" >/dev/null 2>&1 || rc=$?
[ "$rc" -eq 82 ] || fail "a run on a held camera exited $rc, not 82"
ptzpatrol release 1 >/dev/null || fail "release: exit $?"
kill -TERM "$demo_pid"; rc=0; wait "$demo_pid" || rc=$?; demo_pid=""
[ "$rc" -eq 0 ] || fail "scripts/demo --serve exited $rc on SIGTERM"
[ ! -e "$(sed -n 's/^ *export PGHOST=//p' "$log")" ] || fail "the demo's cluster is left behind"
echo "demo: ok ($pictures snapshots, each the camera's image at its captioned preset)"
