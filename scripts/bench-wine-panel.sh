#!/usr/bin/env bash
# The whole panel round trip under Wine beside its raw limit, in one run:
#   bench-wine-panel.sh WINDOWS_BUILD LINUX_BUILD [REQUESTS]
#
# A Linux kelvo-panel asks KELVOServer-headless.exe (with kelvo-sim.exe, both under Wine) for one
# value REQUESTS times in a row, one request at a time, as a panel does. Every request costs one
# link exchange, so the raw limit is a bare exchange with the same stand-in (the link benchmark's
# raw SendMessageTimeoutA round trip) plus nothing else; the link benchmark runs in the same
# prefix right before. Only the ratios mean anything under Wine.
set -euo pipefail
win=$(cd "$1" && pwd)
linux=$(cd "$2" && pwd)
requests=${3:-1000}
root=$(cd "$(dirname "$0")/.." && pwd)

export WINEPREFIX=$win/wineprefix
work=$(mktemp -d)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wineserver -k >/dev/null 2>&1 || true
  rm -rf "$work"
}
trap cleanup EXIT

wait_line() {  # FILE TEXT SECONDS
  for _ in $(seq $(($3 * 10))); do
    grep -q -- "$2" "$1" 2>/dev/null && return 0
    sleep 0.1
  done
  echo "bench-wine-panel.sh: no \"$2\" in $1 after $3 s" >&2
  cat "$1" >&2
  exit 1
}

echo "link exchange beside a raw window-message round trip:"
"$root/scripts/wine-run.sh" "$WINEPREFIX" "$win/bench/windows/kelvo_bench_link_win.exe" </dev/null \
  | tee "$work/link.txt"

# A port below the ephemeral range that nothing listens on.
port=$(python3 -c 'import random; print(random.randint(20000, 32000))')
printf '[ALTIMETER]\r\nENABLE=Y\r\nPORT=%s\r\n[LIVE]\r\nENABLE=N\r\n' "$port" >"$work/KELVOServer.INI"
"$root/scripts/wine-run.sh" "$WINEPREFIX" "$win/tools/kelvo-sim/kelvo-sim.exe" \
  </dev/null >"$work/sim.log" 2>&1 &
pids+=($!)
wait_line "$work/sim.log" "kelvo-sim ready" 60
(cd "$work" && KELVO_TRACE=1 exec "$root/scripts/wine-run.sh" "$WINEPREFIX" \
  "$win/frontends/headless/KELVOServer-headless.exe" </dev/null >"$work/server.log" 2>&1) &
pids+=($!)
wait_line "$work/server.log" "link: CONNECTED" 60
wait_line "$work/server.log" "ready" 60

start=$(date +%s.%N)
"$linux/tools/kelvo-panel/kelvo-panel" --port "$port" --repeat "$requests" 0x3304,4,5 >/dev/null
end=$(date +%s.%N)
python3 - "$start" "$end" "$requests" "$work/link.txt" <<'EOF'
import re, sys
start, end, n, link = float(sys.argv[1]), float(sys.argv[2]), int(sys.argv[3]), sys.argv[4]
rate = n / (end - start)
text = open(link).read()
numbers = [float(x) for x in re.findall(r"([0-9.]+)/s", text)]
print(f"panel round trips: {n} in {end - start:.2f} s = {rate:.0f}/s")
if len(numbers) >= 2:
    exchange, raw = numbers[0], numbers[1]
    print(f"raw limit (bare window-message round trip): {raw:.0f}/s; ratio {rate / raw:.2f}")
    print(f"link exchange alone: {exchange:.0f}/s; ratio {rate / exchange:.2f}")
EOF
