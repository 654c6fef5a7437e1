#!/usr/bin/env bash
# Runs every benchmark of an optimised build, each beside its raw limit in the same run, then
# writes docs/PERFORMANCE.md and its plots from the figures. A few minutes in all.
#
#   scripts/bench.sh [BUILD_DIR]        (make bench builds the release preset first)
#
# KELVO_BENCH_SECONDS sets the length of each full round-trip measurement (default 2).
set -euo pipefail

build=${1:-build/release}
root=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "$root" && cd "$build" && pwd)
seconds=${KELVO_BENCH_SECONDS:-2}
work="$build/bench-results"
rm -rf "$work"
mkdir -p "$work"
results="$work/results.txt"
: > "$results"

# Every result line also lands in the results file.
keep() { tee -a "$results"; }

echo "== simulator link: one exchange vs a raw round trip to the stand-in"
"$build/bench/link/kelvo_bench_link" | keep
link=$(sed -n 's/^median exchanges\/s: raw round trip \([0-9.]*\), link exchange \([0-9.]*\),.*/RESULT name=link rate=\2 raw_rate=\1/p' "$results")
echo "$link" >> "$results"
echo

echo "== TCP server library: panel round trips vs a plain echo thread"
"$build/bench/net/kelvo_bench_net" --benchmark_out="$work/net.json" --benchmark_out_format=json
echo

echo "== whole server: panel request, link exchange, reply vs TCP + raw stand-in round trips"
"$build/bench/e2e/kelvo_bench_e2e" "$seconds" --panels 1,9,64,512 | keep
echo
echo "== one panel with every core kept busy beside it (as a simulator keeps a cockpit PC busy)"
"$build/bench/e2e/kelvo_bench_e2e" "$seconds" --panels 1 --busy "$(nproc)" | keep
echo
echo "== the same with a simulator that takes 1 ms per exchange"
"$build/bench/e2e/kelvo_bench_e2e" "$seconds" --panels 1,9,64,512 --exchange-cost 1000 | keep
echo
echo "== and 16 ms per exchange (the batching factor: requests per exchange)"
"$build/bench/e2e/kelvo_bench_e2e" "$seconds" --panels 1,9,64 --exchange-cost 16000 | keep
echo

echo "== the simulator stopped under load: accepts, rows, the window and SIGTERM during the hang"
python3 "$root/bench/hang_under_load.py" "$build" | keep
echo

echo "== FlightGear source: full value sets per second, per property vs batched vs subscribed"
"$build/bench/flightgear/kelvo_bench_flightgear" 3 | keep
echo

echo "== the server program: start-up, memory and idle CPU vs a plain listener"
"$build/bench/program/kelvo_bench_program" | keep
echo

echo "== the served instrument page: a live subscriber at 60 Hz, latency and the server's CPU for 100 pages"
"$build/bench/pages/kelvo_bench_pages" 5 | keep
echo

machine="$work/machine.txt"
{
  virt=""
  grep -qw hypervisor /proc/cpuinfo && virt=", a virtual machine"
  echo "CPU: $(sed -n 's/^model name[[:space:]]*: //p' /proc/cpuinfo | head -1), $(nproc) cores available$virt"
  echo "Memory: $(awk '/^MemTotal/ { printf "%.0f GiB", $2 / 1048576 }' /proc/meminfo)"
  echo "System: $(. /etc/os-release && echo "$PRETTY_NAME"), Linux $(uname -r)"
  echo "Compiler: $(c++ --version | head -1), release build (-O3)"
  echo "Load average when the run ended: $(cut -d' ' -f1-3 /proc/loadavg) (the machine is shared)"
  echo "Date: $(date -u '+%Y-%m-%d %H:%M UTC')"
} > "$machine"

python3 "$root/bench/report.py" "$results" "$work/net.json" "$machine" "$root/docs" "make bench"
if command -v gnuplot >/dev/null 2>&1; then
  gnuplot -e "data='$work'; out='$root/docs'" "$root/bench/plots.gp"
else
  echo "gnuplot is missing (scripts/deps.sh installs it): no plots drawn" >&2
fi
echo "Written: docs/PERFORMANCE.md, docs/perf-throughput.png, docs/perf-latency.png"
