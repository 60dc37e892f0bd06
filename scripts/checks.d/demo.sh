#!/usr/bin/env bash
# The README's `scripts/demo --serve` runs through: the build's progress lines
# (camsim is removed first, so the demo links it again), the files it wrote
# (the HTML page and the snapshots it names, as many as the tour takes), each
# picture the camera's image at the preset its caption names (compared with
# the simulator's image of that preset, the clock's rows aside), the
# environment it prints (`ptzpatrol status` with it sees the demo's service;
# a run on a held camera exits 82), and Ctrl-C's stand-in SIGTERM: exit 0 and
# nothing left behind. The narration's wording is not checked.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
build=${BUILD_DIR:-build}
case "$build" in /*) ;; *) build="$root/$build" ;; esac
tmp=$(mktemp -d /tmp/ptzdemo-check.XXXXXX)
out=$tmp/demo log=$tmp/demo.log  # the demo empties its DEMO_DIR first
demo_pid="" sim_pid=""
cleanup() {
  set +e
  [ -n "$demo_pid" ] && { kill -TERM "$demo_pid" 2>/dev/null; wait "$demo_pid" 2>/dev/null; }
  [ -n "$sim_pid" ] && { kill "$sim_pid" 2>/dev/null; wait "$sim_pid" 2>/dev/null; }
  rm -rf "$tmp"
}
trap cleanup EXIT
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

# Progress while it builds: the build's own lines, then where the programs are.
grep -Eq '^ +\[ *[0-9]+%\] Linking camsim' "$log" || fail "no progress line of the build"
grep -Eq "built in [0-9]+ s: .*$build/tool/ptzpatrol" "$log" || fail "no 'built in' line"

[ -s "$out/index.html" ] || fail "no index.html"
jpeg() { [ "$(head -c 2 "$1" | od -An -tx1 | tr -d ' ')" = ffd8 ] && [ "$(tail -c 2 "$1" | od -An -tx1 | tr -d ' ')" = ffd9 ]; }
count() { find "$out/$1" -name '*.jpg' | wc -l; }
# A direct run of two presets (3 moves), one of three over MJPEG (4 moves), and
# the guard: its first move, the direct run (its return move's picture may be
# left out: the guard moves on at once) and the guard run again (3).
[ "$(count http)" -eq 3 ] || fail "$(count http) HTTP snapshots, expected 3"
[ "$(count mjpeg)" -eq 4 ] || fail "$(count mjpeg) MJPEG snapshots, expected 4"
[ "$(count guard)" -ge 5 ] || fail "$(count guard) guard snapshots, expected 5 or more"

# Each picture against its caption: the simulator's image of the captioned
# preset (its name burnt in at the bottom), decoded to grey; the rows of the
# camera's clock (top left, in the first 16-pixel block rows) are left out.
CAMSIM_QUIET=1 "$build/camsim/camsim" >"$tmp/sim.out" 2>/dev/null &
sim_pid=$!
for _ in $(seq 100); do grep -q CAMSIM_PORT= "$tmp/sim.out" && break; sleep 0.05; done
sim="http://127.0.0.1:$(sed -n 's/^CAMSIM_PORT=//p' "$tmp/sim.out")"
curl -sf --max-time 5 "$sim/control/presets" >"$tmp/presets.tsv" || fail "camsim did not start"
rows() {  # rows JPEG WIDTH: a digest of its grey pixels below the clock
  local skip=$(( ( (15 * ($2 / 320 > 1 ? $2 / 320 : 1) + 15) / 16) * 16 ))
  ffmpeg -nostdin -v error -i "$1" -vf "crop=iw:ih-$skip:0:$skip" -f rawvideo -pix_fmt gray - | md5sum
}
pictures=0
while IFS=$'\t' read -r src position name; do
  [ -f "$out/$src" ] || fail "the page names $src, which is missing"
  jpeg "$out/$src" || fail "$src is not a JPEG"
  size=$(ffprobe -v error -show_entries stream=width,height -of csv=p=0:s=x "$out/$src" </dev/null)
  curl -sf --max-time 5 -o "$tmp/ref.jpg" \
    "$sim/control/view?preset=$position&width=${size%x*}&height=${size#*x}" || fail "no image of preset $position"
  [ "$(rows "$out/$src" "${size%x*}")" = "$(rows "$tmp/ref.jpg" "${size%x*}")" ] ||
    fail "$src, captioned position $position $name, is not the camera's image at that preset"
  [ "$(awk -F'\t' -v t="$position" '$1 == t { print $2 }' "$tmp/presets.tsv")" = "$name" ] ||
    fail "$src: caption names preset $position '$name'; the camera calls it otherwise"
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

# The printed environment: the tool on the PATH, the demo's database and service.
(
  eval "$(sed -n 's/^ *export /export /p' "$log")"
  [ "$(command -v ptzpatrol)" = "$build/tool/ptzpatrol" ] || fail "ptzpatrol is not the build's"
  ptzpatrol --json status >"$tmp/status.json" || fail "ptzpatrol status with the printed environment: exit $?"
  jq -e '[.cameras[]] | length == 2' "$tmp/status.json" >/dev/null || fail "status shows not the demo's 2 cameras"
  patrol=$(ptzpatrol --json patrol list 1 | jq -rs '.[0].id')
  ptzpatrol hold 1 --for 60 >/dev/null || fail "hold: exit $?"
  rc=0; ptzpatrol run "$patrol" >/dev/null 2>&1 || rc=$?
  [ "$rc" -eq 82 ] || fail "a run on a held camera exited $rc, not 82"
  ptzpatrol release 1 >/dev/null || fail "release: exit $?"
) || exit 1
pghost=$(sed -n 's/^ *export PGHOST=//p' "$log")

kill -TERM "$demo_pid"
rc=0; wait "$demo_pid" || rc=$?
demo_pid=""
[ "$rc" -eq 0 ] || fail "scripts/demo --serve exited $rc on SIGTERM"
[ ! -e "$pghost" ] || fail "the demo's cluster $pghost is left behind"
echo "demo: ok ($pictures snapshots, each the camera's image at its captioned preset)"
