#!/usr/bin/env bash
# The main job: the simulator stand-in with its flight model, and the server with all nine panel
# kinds enabled on their default ports. Everything runs in its own directory under the build tree
# (settings file and runtime directory), never the user's. Ctrl-C stops both.
set -euo pipefail

build=${1:-build/ci}
root=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "$root" && cd "$build" && pwd)
rundir="$build/run"
mkdir -p "$rundir"
export KELVO_IPC_DIR="$rundir/ipc"

cat > "$rundir/KELVOServer.INI" <<'INI'
[ENGINE]
ENABLE=Y
PORT=3003
[PFD]
ENABLE=Y
PORT=3005
[SPEED]
ENABLE=Y
PORT=3007
[ALTIMETER]
ENABLE=Y
PORT=3004
[VERTICAL]
ENABLE=Y
PORT=3006
[EHSI]
ENABLE=Y
PORT=3008
[OILFUEL]
ENABLE=Y
PORT=3009
[VORADF]
ENABLE=Y
PORT=3010
[CLOCK]
ENABLE=Y
PORT=3011
INI

if [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ]; then
  export QT_QPA_PLATFORM=${QT_QPA_PLATFORM:-offscreen}
  echo "No display: the window runs offscreen."
fi

sim_pid=""
server_pid=""
stop() {
  trap - INT TERM EXIT
  [ -n "$server_pid" ] && kill -TERM "$server_pid" 2>/dev/null || true
  [ -n "$sim_pid" ] && kill -TERM "$sim_pid" 2>/dev/null || true
  wait 2>/dev/null || true
  echo "Stopped."
}
trap stop INT TERM EXIT

# The stand-in says when its window can be found; wait for that line before the server starts.
ready="$rundir/kelvo-sim.out"
: > "$ready"
"$build/tools/kelvo-sim/kelvo-sim" ${KELVO_SIM_ARGS:---flight} > "$ready" 2>&1 &
sim_pid=$!
for _ in $(seq 1 100); do
  grep -qi ready "$ready" && break
  kill -0 "$sim_pid" 2>/dev/null || { cat "$ready"; echo "kelvo-sim did not start" >&2; exit 1; }
  sleep 0.1
done
sed -n 1p "$ready"

(cd "$rundir" && exec "$build/app/KELVOServer") &
server_pid=$!

cat <<MSG
KELVO Server is running (settings: $rundir/KELVOServer.INI).
Panel ports: ENGINE 3003, ALTIMETER 3004, PFD 3005, VARIOMETER 3006, SPEED 3007,
             EHSI 3008, OIL/FUEL 3009, VOR/ADF 3010, CLOCK 3011.
Try: $build/tools/kelvo-panel/kelvo-panel --port 3004 0x0574,4,1   (altitude in metres)
Press Ctrl-C to stop.
MSG
wait "$server_pid" || true
