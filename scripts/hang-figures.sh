#!/usr/bin/env bash
# Figures for a simulator that hangs, from one build of the server and the stand-in:
#   1. the stand-in never answers from the start: time until the server's port takes a panel,
#      until the window shows "CONNECTING...", and until SIGTERM has ended the program;
#   2. the stand-in is stopped (SIGSTOP) while the link is open: after the request that meets
#      it, time until a new panel's row is shown, and the time SIGTERM takes during the hang.
# Usage: scripts/hang-figures.sh [BUILD_DIR]   (default build/release)
# Uses ports from the ephemeral range and a runtime directory of its own.
set -euo pipefail
build=$(realpath "${1:-build/release}")
server="$build/frontends/qt/KELVOServer"
sim="$build/tools/kelvo-sim/kelvo-sim"
work=$(mktemp -d)
pids=()
cleanup() {
    for pid in "${pids[@]}"; do kill -CONT "$pid" 2>/dev/null || true; kill -KILL "$pid" 2>/dev/null || true; done
    rm -rf "$work"
}
trap cleanup EXIT
now() { date +%s.%N; }
since() { awk -v a="$1" -v b="$(now)" 'BEGIN { printf "%.2f s", b - a }'; }
free_port() {
    local port
    while :; do
        port=$((40000 + RANDOM % 20000))
        ss -ltn | grep -q ":$port " || { echo "$port"; return; }
    done
}
# Waits (up to $2 seconds) for a line holding $1 in the server's trace.
wait_line() {
    local deadline=$(( $(date +%s) + $2 ))
    until grep -q -- "$1" "$work/trace"; do
        [ "$(date +%s)" -lt "$deadline" ] || { echo "  (no \"$1\" within $2 s)"; return 1; }
        sleep 0.01
    done
}
start_server() {
    port=$(free_port)
    printf '[ENGINE]\nENABLE=Y\nPORT=%s\n' "$port" > "$work/KELVOServer.INI"
    : > "$work/trace"
    (cd "$work" && KELVO_IPC_DIR="$work/ipc" KELVO_TRACE=1 QT_QPA_PLATFORM=offscreen \
        exec "$server" > "$work/trace" 2>&1) &
    server_pid=$!
    pids+=("$server_pid")
}
start_sim() {
    KELVO_IPC_DIR="$work/ipc" "$sim" "$@" > "$work/sim.out" 2>&1 &
    sim_pid=$!
    pids+=("$sim_pid")
    until grep -q "kelvo-sim ready" "$work/sim.out"; do sleep 0.01; done
}
stop_sim() { kill -CONT "$sim_pid" 2>/dev/null || true; kill -TERM "$sim_pid"; wait "$sim_pid" || true; }
term_time() {
    local t0
    t0=$(now)
    kill -TERM "$server_pid"
    wait "$server_pid" || true
    echo "  SIGTERM to exit: $(since "$t0")"
}

echo "== stand-in that never answers, from the start"
start_sim --no-answer
t0=$(now)
start_server
until (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null; do sleep 0.01; done
echo "  start to first panel taken: $(since "$t0")"
wait_line "link: CONNECTING..." 60 && echo "  start to \"CONNECTING...\": $(since "$t0")"
term_time
stop_sim

echo "== stand-in stopped while the link is open"
start_sim --set 0x0100:s32=3
t0=$(now)
start_server
wait_line "ready" 60
echo "  start to ready, stand-in answering (for comparison): $(since "$t0")"
grep -q "link: CONNECTED" "$work/trace" || echo "  (the link was not open at start)"
"$build/tools/kelvo-panel/kelvo-panel" --port "$port" 0x100,4,1 > /dev/null
kill -STOP "$sim_pid"
t0=$(now)
"$build/tools/kelvo-panel/kelvo-panel" --port "$port" --timeout 60000 0x100,4,1 > /dev/null 2>&1 &
pids+=("$!")
wait_line "link: CONNECTING..." 60 && echo "  request to \"CONNECTING...\": $(since "$t0")"
sleep 2.5  # the first retry's attempt is under way now
added=$(grep -c "row added" "$work/trace")
t1=$(now)
exec 4<>"/dev/tcp/127.0.0.1/$port"
until [ "$(grep -c "row added" "$work/trace")" -gt "$added" ]; do sleep 0.01; done
echo "  a new panel's row while an attempt hangs: $(since "$t1")"
exec 4>&-
term_time
stop_sim
