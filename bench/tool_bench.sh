#!/usr/bin/env bash
# ptzpatrol against a throwaway cluster and the camera simulator:
#  1. start-up to a database answer: `ptzpatrol patrol list 1` beside
#     `psql -c 'select 1'` (hyperfine), the goal under 100 ms;
#  2. how long after the camera received a move the tool printed it: RUNS
#     runs of a four-preset patrol with a stay of 0, the tool's monotonic time
#     of each printed move minus the simulator's for the same move; goal
#     under 250 ms.
#   bench/tool_bench.sh [RUNS]      (BUILD_DIR: a built tree, default build)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${BUILD_DIR:-build}
case "$build" in /*) ;; *) build="$root/$build" ;; esac
runs=${1:-10}
ptz="$build/tool/ptzpatrol"
work=$(mktemp -d /tmp/ptztoolbench.XXXXXX)
chmod 755 "$work"
sim=""
trap '[ -n "$sim" ] && kill "$sim"; "$root/scripts/pg_cluster.sh" stop "$work/pg" >/dev/null; rm -rf "$work"' EXIT
"$root/scripts/pg_cluster.sh" start "$work/pg" >/dev/null
export PGHOST="$work/pg" PGUSER=ptz PGDATABASE=ptztest PTZ_CAMERA_PASSWORD=secret
CAMSIM_QUIET=1 "$build/camsim/camsim" >"$work/sim.out" 2>/dev/null &
sim=$!
for _ in $(seq 200); do grep -q CAMSIM_PORT= "$work/sim.out" 2>/dev/null && break; sleep 0.02; done
port=$(sed -n 's/^CAMSIM_PORT=//p' "$work/sim.out")
"$ptz" camera add --host 127.0.0.1 --port "$port" --user admin >/dev/null
"$ptz" patrol create 1 bench --stay 0 1 2 5 9 >/dev/null

echo "== start-up: ptzpatrol patrol list 1 against psql -c 'select 1'"
hyperfine -N --warmup 5 --runs 50 --export-json "$work/start.json" \
  "psql -X -q -c 'select 1'" "$ptz patrol list 1" | grep -E 'Time|±|faster|psql|ptzpatrol'
jq -r '[.results[].median * 1000] | @tsv' "$work/start.json" |
  awk -F'\t' '{ printf "BENCH_RESULT\tptzpatrol start-up to a database answer\t%.1f ms\t%.1f ms (psql)\t%.3f\t< 100 ms\n", $2, $1, $2 / $1 }'

echo "== move printed after the camera received it ($runs runs of 5 moves)"
curl -sf --data "" "http://127.0.0.1:$port/control/moves/clear" >/dev/null
for _ in $(seq "$runs"); do "$ptz" --json run 1 >>"$work/moves.jsonl"; done
paste <(jq -r 'select(.event == "move") | .mono' "$work/moves.jsonl") \
      <(curl -sf "http://127.0.0.1:$port/control/moves" | cut -f3) |
  awk 'NF == 2 { printf "%.3f\n", ($1 - $2) * 1000 }' | sort -n |
  awk '{ v[n++] = $1; s += $1 }
       END { printf "%d moves: mean %.1f ms, median %.1f ms, p95 %.1f ms, max %.1f ms (goal < 250 ms)\n",
             n, s / n, v[int(n / 2)], v[int(n * 0.95)], v[n - 1]
             printf "BENCH_RESULT\tptzpatrol run: move printed after the camera got it (max of %d)\t%.1f ms\t-\t-\t< 250 ms\n",
             n, v[n - 1] }'
