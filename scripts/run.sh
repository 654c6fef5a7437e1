#!/usr/bin/env bash
# The main job: the simulator stand-in with its flight model, the server with all nine panel kinds
# enabled, and a live cockpit in the terminal that asks every value through the panel ports.
# Everything runs in its own directory under the build tree (settings file, runtime directory,
# logs), never the user's. Ctrl-C stops everything.
#
#   scripts/run.sh [BUILD_DIR]
#
# Environment:
#   KELVO_PORT_BASE  first port of the nine (default 3003: ENGINE 3003 ... CLOCK 3011, the live
#                    port 3012). Another base gets a run directory of its own, so it never touches
#                    the default one, and its live port is the tenth after the base.
#   KELVO_SIM_ARGS   more arguments for kelvo-sim, e.g. "--exchange-cost 1000"
#   KELVO_COCKPIT_TIMEOUT_MS  how long the cockpit waits for each reply (default 1000)
set -euo pipefail

# On a terminal, Ctrl-C is this script's to handle: make, which runs it in its own process group,
# would take the interrupt too and end with an "Interrupt" error and a failing exit code (and a
# `tee` behind it would end before the last lines). So the script runs again as a job of its own,
# in the terminal's foreground, and the interrupt reaches it and its programs alone. (Bash's job
# control goes by standard error's terminal.)
if [ -t 2 ] && [ -z "${KELVO_RUN_OWN_JOB:-}" ]; then
  set -m
  KELVO_RUN_OWN_JOB=1 bash "$0" "$@" && exit 0 || exit $?
fi

build=${1:-build/ci}
root=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "$root" && cd "$build" && pwd)
base=${KELVO_PORT_BASE:-3003}
if ! [[ $base =~ ^[0-9]+$ ]] || [ "$base" -lt 1 ] || [ "$base" -gt 65527 ]; then
  echo "KELVO_PORT_BASE must be a port from 1 to 65527, not '$base'" >&2
  exit 2
fi
if [ "$base" -eq 3003 ]; then rundir="$build/run"; else rundir="$build/run-$base"; fi
mkdir -p "$rundir"
export KELVO_IPC_DIR="$rundir/ipc"
settings="$rundir/KELVOServer.INI"

# Written only when there is none, so what the settings dialog saved is what the next run serves.
# The kinds come from the server's catalogue through kelvo-panel; each keeps its default port's
# distance from the lowest default port (3003), counted from the base. The live port follows with
# its defaults (read only): 3012, the one after the nine; with another base the tenth after the
# base.
if [ ! -e "$settings" ]; then
  kinds=$("$build/tools/kelvo-panel/kelvo-panel" --kinds)
  lowest=$(awk 'NR == 1 || $2 < min { min = $2 } END { print min }' <<< "$kinds")
  if [ "$base" -eq 3003 ]; then live_port=3012
  elif [ $((base + 10)) -le 65535 ]; then live_port=$((base + 10))
  else live_port=$((base - 2)); fi
  {
    while read -r section port; do
      printf '[%s]\nENABLE=Y\nPORT=%d\n' "$section" $((base + port - lowest))
    done <<< "$kinds"
    printf '[LIVE]\nENABLE=Y\nPORT=%d\nWRITE=N\nWRITEFROM=127.0.0.0/8\nWRITABLE=\n' "$live_port"
  } > "$settings"
  echo "New settings file with all nine kinds enabled and the live port on $live_port: $settings"
else
  echo "Settings kept from the last run: $settings (delete it to start afresh)"
fi

if [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ]; then
  export QT_QPA_PLATFORM=${QT_QPA_PLATFORM:-offscreen}
  echo "No display: the window runs offscreen."
fi

sim_pid=""
server_pid=""
cockpit_pid=""
stopped=0
stop() {
  [ $stopped -eq 1 ] && return
  stopped=1
  trap - INT TERM EXIT
  local pids=()
  [ -n "$cockpit_pid" ] && pids+=("$cockpit_pid")
  [ -n "$server_pid" ] && pids+=("$server_pid")
  [ -n "$sim_pid" ] && pids+=("$sim_pid")
  if [ ${#pids[@]} -gt 0 ]; then
    kill -TERM "${pids[@]}" 2>/dev/null || true
    # Both end within a second or two; one that hangs is killed after ten.
    for _ in $(seq 1 100); do
      kill -0 "${pids[@]}" 2>/dev/null || break
      sleep 0.1
    done
    kill -KILL "${pids[@]}" 2>/dev/null || true
    wait "${pids[@]}" 2>/dev/null || true
  fi
  # The terminal echoed the interrupt ("^C") where the last line ended: clear it first.
  if [ -t 2 ]; then printf '\r\033[K' >&2; fi
  echo "Stopped."
}
trap 'stop; exit 0' INT TERM
trap stop EXIT

# The stand-in says when its window can be found; wait for that line before the server starts.
ready="$rundir/kelvo-sim.out"
: > "$ready"
# shellcheck disable=SC2086 # KELVO_SIM_ARGS is a list of words
"$build/tools/kelvo-sim/kelvo-sim" ${KELVO_SIM_ARGS:---flight} > "$ready" 2>&1 &
sim_pid=$!
for _ in $(seq 1 100); do
  grep -qi ready "$ready" && break
  kill -0 "$sim_pid" 2>/dev/null || { cat "$ready"; echo "kelvo-sim did not start" >&2; exit 1; }
  sleep 0.1
done
sed -n 1p "$ready"

(cd "$rundir" && exec "$build/frontends/qt/KELVOServer") > "$rundir/server.log" 2>&1 &
server_pid=$!

echo "KELVO Server is running (output in $rundir/server.log). Panel ports:"
# The panel kinds only (the live port's and the network's sections are none), in port order.
awk -F= '/^\[/ { kind = $0; gsub(/[][]/, "", kind) } kind == "LIVE" || kind == "NETWORK" { next }
         /^ENABLE=/ { enabled[kind] = $2 } /^PORT=/ { port[kind] = $2; order[++n] = kind }
         END { for (i = 1; i <= n; i++) { k = order[i]
               printf "  %-9s %s%s\n", k, port[k], enabled[k] == "Y" ? "" : " (not enabled)" } }' \
  "$settings" | sort -k2,2n
alt_port=$(awk -F= '/^\[/ { s = $0 } s == "[ALTIMETER]" && /^PORT=/ { print $2; exit }' "$settings")
echo "Ask a value yourself: $build/tools/kelvo-panel/kelvo-panel --port ${alt_port:-$((base + 1))} 0x0574,4,1"
live_on=$(awk -F= '/^\[/ { s = $0 } s == "[LIVE]" && /^ENABLE=/ { print $2; exit }' "$settings")
live_at=$(awk -F= '/^\[/ { s = $0 } s == "[LIVE]" && /^PORT=/ { print $2; exit }' "$settings")
if [ "${live_on:-Y}" = "Y" ] || [ "${live_on:-Y}" = "y" ]; then
  echo "Live port (pushed values, docs/PROTOCOL.md part two): ${live_at:-3012}, e.g. echo 'get 1 0x0574,4,1' over TCP, or ws://127.0.0.1:${live_at:-3012}/live"
  # The instruments in a browser (docs/WEB.md): the server serves them on the live port, at every
  # IPv4 address of this machine.
  page="http://127.0.0.1:${live_at:-3012}/"
  echo "Instruments in a browser:"
  for address in 127.0.0.1 $(hostname -I 2>/dev/null || true); do
    case $address in *:*) continue ;; esac
    echo "  http://$address:${live_at:-3012}/"
  done
fi

cockpit=("$build/tools/kelvo-panel/kelvo-cockpit" --settings "$settings"
         --timeout "${KELVO_COCKPIT_TIMEOUT_MS:-1000}" ${page:+--page "$page"})
# The cockpit runs as a job of the script, which waits for it: a signal to the script runs the
# trap at once, and the trap stops the cockpit with the rest. Ctrl-C reaches the cockpit itself.
if [ -t 1 ]; then
  echo "Starting the cockpit; Ctrl-C stops everything."
  sleep 1
  "${cockpit[@]}" &
else
  # No terminal to redraw on: one line a second (the simulator's clock, the link, the main values)
  # until stopped.
  echo "The cockpit, one line a second; Ctrl-C (or SIGTERM) stops everything."
  "${cockpit[@]}" --lines 0 &
fi
cockpit_pid=$!
wait "$cockpit_pid" || true
