#!/usr/bin/env bash
# The console in headless Chromium (Debian's chromium, driven by
# playwright-core from npm, pinned in tests/service/console/package-lock.json and
# installed under the build directory): a throwaway cluster, two camera
# simulators with a camera and a patrol each, ptzpatrold on a free port, and
# tests/service/console/console.test.mjs against them at 1280x800 and 390x844. The
# screenshots it takes stay in BUILD_DIR/console-shots. Everything it starts
# is stopped on exit, failure and Ctrl-C.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
build=${BUILD_DIR:-build}
case "$build" in /*) ;; *) build="$root/$build" ;; esac
ptz="$build/tool/ptzpatrol"
ptzd="$build/service/ptzpatrold"
camsim="$build/camsim/camsim"
for b in "$ptz" "$ptzd" "$camsim"; do
  [ -x "$b" ] || { echo "console: $b not built" >&2; exit 1; }
done
[ -x /usr/bin/chromium ] || { echo "console: /usr/bin/chromium missing (scripts/deps.sh installs it)" >&2; exit 1; }
if ! command -v node >/dev/null || ! command -v npm >/dev/null; then
  sudo=""
  [ "$(id -u)" -eq 0 ] || sudo=sudo
  $sudo apt-get update -q
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -q --no-install-recommends nodejs npm
fi
[ "$(node -p 'process.versions.node.split(".")[0]')" -ge 20 ] ||
  { echo "console: playwright-core needs Node.js 20 or later, not $(node --version)" >&2; exit 1; }

# The page's reader of the event stream and of its records, and its words, on their own.
timeout 60 node --test --test-reporter=dot "$root/tests/service/console/sse.test.mjs" \
  "$root/tests/service/console/records.test.mjs" "$root/tests/service/console/words.test.mjs"

# playwright-core as the lock file pins it, installed again only when it changed.
node_dir="$build/node"
mkdir -p "$node_dir"
if ! cmp -s "$root/tests/service/console/package-lock.json" "$node_dir/package-lock.json" ||
   [ ! -d "$node_dir/node_modules/playwright-core" ]; then
  cp "$root/tests/service/console/package.json" "$root/tests/service/console/package-lock.json" "$node_dir/"
  (cd "$node_dir" && timeout 300 npm ci --no-audit --no-fund --loglevel=error >/dev/null)
fi

work=$(mktemp -d /tmp/ptz-console.XXXXXX)
chmod 755 "$work"  # the cluster may run as another user (as root: postgres)
daemon_pid="" token_pid="" sims=()
cleanup() {
  local rc=$?
  trap - EXIT INT TERM
  set +e
  for pid in "$token_pid" "$daemon_pid"; do
    [ -n "$pid" ] && kill "$pid" 2>/dev/null && wait "$pid" 2>/dev/null
  done
  for pid in "${sims[@]}"; do kill "$pid" 2>/dev/null; wait "$pid" 2>/dev/null; done
  exec 9>&- 2>/dev/null
  "$root/scripts/pg_cluster.sh" stop "$work/pg" >/dev/null 2>&1
  [ "$rc" -ne 0 ] && [ -s "$work/ptzpatrold.log" ] && tail -n 30 "$work/ptzpatrold.log" >&2
  rm -rf "$work"
  exit "$rc"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

unset PGHOSTADDR PGPORT PGPASSWORD PGSERVICE
"$root/scripts/pg_cluster.sh" start "$work/pg" >/dev/null
export PGHOST="$work/pg" PGUSER=ptz PGDATABASE=ptztest

# The simulators read this FIFO and exit at its end: they go with this script
# even when it is killed.
mkfifo "$work/alive"
exec 9<>"$work/alive"
start_sim() {  # start_sim NAME; sets sim_port
  CAMSIM_QUIET=1 "$camsim" --exit-on-stdin-eof <"$work/alive" 9>&- >"$work/$1.out" 2>"$work/$1.err" &
  sims+=($!)
  for _ in $(seq 250); do grep -q CAMSIM_PORT= "$work/$1.out" 2>/dev/null && break; sleep 0.02; done
  sim_port=$(sed -n 's/^CAMSIM_PORT=//p' "$work/$1.out")
  [ -n "$sim_port" ] || { echo "console: camera simulator $1 did not start" >&2; cat "$work/$1.err" >&2; exit 1; }
}
start_sim a
sim_a=$sim_port
start_sim b
sim_b=$sim_port

export PTZ_CAMERA_PASSWORD=secret
id_of() { "$ptz" --json "$@" | jq -r '.id'; }
cam_a=$(id_of camera add --host 127.0.0.1 --port "$sim_a" --user admin)
cam_b=$(id_of camera add --host 127.0.0.1 --port "$sim_b" --user admin)
patrol_a=$(id_of patrol create "$cam_a" "Gate tour" --stay 1 1 2 5)
patrol_b=$(id_of patrol create "$cam_b" "Yard tour" --stay 1 1 2 5)

start_service() {  # start_service NAME [options]: sets pid and address
  # In a zone of its own: the page shows the service's clock, not the browser's.
  TZ=Europe/Berlin "$ptzd" --listen 127.0.0.1:0 --poll 1 --stderr "${@:2}" >"$work/$1.out" 2>>"$work/ptzpatrold.log" &
  pid=$!
  for _ in $(seq 250); do grep -q '^listening on ' "$work/$1.out" 2>/dev/null && break; sleep 0.02; done
  address=$(sed -n 's/^listening on //p' "$work/$1.out")
  [ -n "$address" ] || { echo "console: ptzpatrold ($1) did not start" >&2; exit 1; }
}
# With a key, so that cameras added on the page can have a password.
(umask 077; head -c 32 /dev/urandom >"$work/camera.key")
start_service ptzpatrold --key-file "$work/camera.key"
daemon_pid=$pid

shots="$build/console-shots"
mkdir -p "$shots"
# node resolves playwright-core from the test's own directory: link the
# installed modules there for the run.
ln -sfn "$node_dir/node_modules" "$work/node_modules"
cp "$root/tests/service/console/console.test.mjs" "$work/"
export PTZ_URL="http://$address" SIM_A="$sim_a" SIM_B="$sim_b" CAM_A="$cam_a" CAM_B="$cam_b" \
  PATROL_A="$patrol_a" PATROL_B="$patrol_b" SHOTS="$shots" PTZ="$ptz" PTZD="$ptzd"
run_tests() { timeout -k 10 300 node --test --test-reporter=tap --test-timeout=120000 "$@" "$work/console.test.mjs"; }
run_tests
# The camera page's live view, joystick, presets and head state.
cp "$root/tests/service/console/head.test.mjs" "$work/"
timeout -k 10 120 node --test --test-reporter=tap --test-timeout=60000 "$work/head.test.mjs"
# The cameras managed from the page (last: it adds and removes one).
cp "$root/tests/service/console/cameras.test.mjs" "$work/"
timeout -k 10 120 node --test --test-reporter=tap --test-timeout=60000 "$work/cameras.test.mjs"

# A second instance that wants a token: the page asks for it.
head -c 32 /dev/urandom | base64 -w0 >"$work/token"
chmod 600 "$work/token"
start_service token --token-file "$work/token"
token_pid=$pid
TOKEN_URL="http://$address" TOKEN=$(cat "$work/token") run_tests --test-name-pattern='token|no page'
echo "console: ok (screenshots in $shots)"
