#!/usr/bin/env bash
# Runs the benchmarks of two optimised builds back to back and prints their ratios side by side:
#
#   scripts/bench-compare.sh [--rounds N] [--quick] [--seconds S] BEFORE_BUILD AFTER_BUILD
#
# Each build runs its own source tree's scripts/bench.sh (the tree is the one its CMakeCache.txt
# names), before then after, N times over (default 1; 2 gives before, after, before, after, so
# that a change in the machine's load shows as a difference between rounds rather than between
# builds). bench.sh writes its report into its tree's docs/; here it runs from a scratch copy of
# the tree's scripts/ with the tree's bench/ beside it, so neither tree's docs/ is touched.
#
# --quick runs only the whole-server benchmark's runs that give the figures compared most
# (kelvo_bench_e2e, as bench.sh runs it, with --seconds S each, default 0.3): a check of this
# script and a rough look, no figures to rely on. --seconds also sets the full run's length of
# each round-trip measurement (KELVO_BENCH_SECONDS, default 2 as in bench.sh).
#
# Every run's output, results and report stay in a directory printed at the start (under
# $TMPDIR); the table at the end: each ratio of each run, the mean of each build, and after over
# before. "*" marks the figures of the performance targets and batching (one panel quiet and with
# spinning processes, 9 and 64 panels at 1 ms and 16 ms exchanges, nine panels against the echo
# threads); "<" marks a figure that is worse after than before (lower for a ratio, higher for a
# time or memory figure).
set -euo pipefail

usage() {
  sed -n '2,4p' "$0" | sed 's/^# \{0,1\}//' >&2
  exit 2
}

rounds=1
quick=0
seconds=
while [ $# -gt 0 ]; do
  case $1 in
    --rounds) rounds=${2:?}; shift 2 ;;
    --quick) quick=1; shift ;;
    --seconds) seconds=${2:?}; shift 2 ;;
    -h|--help) usage ;;
    --*) usage ;;
    *) break ;;
  esac
done
[ $# -eq 2 ] || usage
case $rounds in ''|*[!0-9]*|0) echo "--rounds takes a whole number from 1" >&2; exit 2 ;; esac

# A build directory and the source tree it was configured from.
resolve() {
  local build tree
  build=$(cd "$1" && pwd)
  tree=$(sed -n 's/^CMAKE_HOME_DIRECTORY:INTERNAL=//p' "$build/CMakeCache.txt" 2>/dev/null || true)
  if [ -z "$tree" ] || [ ! -f "$tree/scripts/bench.sh" ]; then
    echo "$1: not a configured build of this project (no CMakeCache.txt naming its tree)" >&2
    exit 2
  fi
  for program in bench/e2e/kelvo_bench_e2e bench/link/kelvo_bench_link bench/net/kelvo_bench_net; do
    if [ ! -x "$build/$program" ]; then
      echo "$1: $program is missing; build the release preset first" \
        "(cmake --preset release && cmake --build --preset release)" >&2
      exit 2
    fi
  done
  echo "$build $tree"
}
read -r before_build before_tree < <(resolve "$1")
read -r after_build after_tree < <(resolve "$2")

work=$(mktemp -d "${TMPDIR:-/tmp}/kelvo-bench-compare.XXXXXX")
echo "Runs, their output and reports: $work"
echo "before: $before_build ($(git -C "$before_tree" rev-parse --short HEAD 2>/dev/null || echo '?'))"
echo "after:  $after_build ($(git -C "$after_tree" rev-parse --short HEAD 2>/dev/null || echo '?'))"

# One full run of bench.sh for `build` of `tree`, its results kept in `out`.
full_run() {
  local build=$1 tree=$2 out=$3
  mkdir -p "$out/root/scripts" "$out/root/docs"
  cp "$tree/scripts/bench.sh" "$out/root/scripts/"
  ln -s "$tree/bench" "$out/root/bench"
  # The report appends the analysis the tree keeps beside it.
  [ ! -f "$tree/docs/PERFORMANCE-notes.md" ] || cp "$tree/docs/PERFORMANCE-notes.md" "$out/root/docs/"
  KELVO_BENCH_SECONDS=${seconds:-2} bash "$out/root/scripts/bench.sh" "$build" > "$out/output.txt" 2>&1 ||
    return 1
  cp "$build/bench-results/results.txt" "$build/bench-results/net.json" "$out/"
}

# The e2e runs of bench.sh that give the figures marked "*", shorter.
quick_run() {
  local build=$1 out=$2 e2e="$1/bench/e2e/kelvo_bench_e2e" s=${seconds:-0.3}
  mkdir -p "$out"
  {
    "$e2e" "$s" --panels 1,9,64
    "$e2e" "$s" --panels 1 --busy "$(nproc)"
    "$e2e" "$s" --panels 9,64 --exchange-cost 1000
    "$e2e" "$s" --panels 9,64 --exchange-cost 16000
  } > "$out/output.txt" 2>&1
  grep '^RESULT ' "$out/output.txt" > "$out/results.txt"
  echo '{}' > "$out/net.json"
}

runs=()
for round in $(seq "$rounds"); do
  for side in before after; do
    if [ $side = before ]; then build=$before_build tree=$before_tree; else build=$after_build tree=$after_tree; fi
    out="$work/$side-$round"
    started=$(date +%s)
    printf '%s, round %d of %d: load %s ... ' "$side" "$round" "$rounds" "$(cut -d' ' -f1-3 /proc/loadavg)"
    if [ $quick = 1 ]; then
      quick_run "$build" "$out"
    elif ! full_run "$build" "$tree" "$out"; then
      echo
      echo "failed; its output: $out/output.txt" >&2
      tail -20 "$out/output.txt" >&2
      exit 1
    fi
    echo "$(( $(date +%s) - started )) s"
    runs+=("$side:$out")
  done
done

python3 - "${runs[@]}" <<'EOF'
import json
import sys
from pathlib import Path


def figures(run_dir):
    """The ratios and figures of one run, as bench/report.py computes them: label ->
    (value, higher is better, marked)."""
    rows = []
    for line in (Path(run_dir) / "results.txt").read_text().splitlines():
        if not line.startswith("RESULT "):
            continue
        row = {}
        for pair in line.split()[1:]:
            key, _, value = pair.partition("=")
            try:
                row[key] = float(value)
            except ValueError:
                row[key] = value
        rows.append(row)
    try:
        net = json.loads((Path(run_dir) / "net.json").read_text())
    except (OSError, ValueError):
        net = {}
    tcp = {}
    for bench in net.get("benchmarks", []):
        name = bench.get("name", "")
        if name.startswith("BM_RoundTrip/clients:"):
            parts = dict(p.split(":") for p in name.split("/")[1:] if ":" in p)
            tcp[(int(parts["clients"]), int(parts["servers"]))] = bench

    found = {}
    for r in rows:
        name = r.get("name")
        if name == "link":
            found["link exchange / raw round trip"] = (r["rate"] / r["raw_rate"], True, False)
        elif name == "e2e":
            panels, cost, busy = int(r["panels"]), int(r["cost_us"]), int(r.get("busy", 0))
            beside = ", spinning beside" if busy else ""
            marked = (cost == 0 and panels == 1) or (cost in (1000, 16000) and panels in (9, 64))
            found[f"e2e {panels} panel(s), {cost} us{beside} / raw"] = (
                r["rate"] / r["raw_rate"], True, marked)
            if "echo_rate" in r and not busy:
                found[f"e2e {panels} panel(s), {cost} us / echo threads"] = (
                    r["rate"] / r["echo_rate"], True, panels == 9)
            echo = tcp.get((panels, 9))
            if echo and cost == 0 and not busy and panels in (9, 64):
                found[f"e2e {panels} panels / TCP bench echo thread"] = (
                    r["rate"] / echo["raw_rt_per_s"], True, False)
        elif name == "hang":
            for key in ("taken_ms", "row_ms", "term_ms"):
                found[f"hang: {key}"] = (r[key], False, False)
        elif name == "startup":
            found["start-up / raw listener"] = (r["ms"] / r["raw_ms"], False, False)
        elif name == "idle_rss":
            grow = (r["mb_after"] - r["mb_before"]) - (r["raw_mb_after"] - r["raw_mb_before"])
            found["memory: MB over raw, 1000 idle connections"] = (grow, False, False)
        elif name == "idle_cpu":
            found["idle CPU ms/s, nothing connected"] = (r["ms_per_s"], False, False)
            found["idle CPU ms/s, 1000 idle connections"] = (r["connected_ms_per_s"], False, False)
    for (clients, servers), b in sorted(tcp.items()):
        found[f"TCP library {clients} client(s) on {servers} / echo"] = (b["ratio"], True, False)
    return found


runs = {"before": [], "after": []}
for arg in sys.argv[1:]:
    side, _, run_dir = arg.partition(":")
    runs[side].append(figures(run_dir))

labels = []
for side in ("before", "after"):
    for run in runs[side]:
        labels += [label for label in run if label not in labels]

count = len(runs["before"])
width = max(len(label) for label in labels) + 2 if labels else 10
cells = lambda side: " ".join(f"{side[:1] + str(i + 1):>8}" for i in range(count))
print()
print(f"{'':{width}} {cells('before')} {'mean':>8} | {cells('after')} {'mean':>8} | after/before")


def mean(values):
    return sum(values) / len(values) if values else None


for label in labels:
    line = []
    means = {}
    higher = True
    marked = False
    for side in ("before", "after"):
        values = []
        for run in runs[side]:
            if label in run:
                value, higher, marked = run[label]
                values.append(value)
                line.append(f"{value:8.2f}")
            else:
                line.append(f"{'-':>8}")
        means[side] = mean(values)
        line.append(f"{means[side]:8.2f}" if means[side] is not None else f"{'-':>8}")
        line.append("|")
    b, a = means["before"], means["after"]
    change, worse = "", False
    if a is not None and b is not None:
        change = f"{a / b:.2f}" if b else "-"
        worse = a < b if higher else a > b
    flag = ("*" if marked else " ") + ("<" if worse else " ")
    print(f"{flag}{label:{width - 2}} " + " ".join(line) + f" {change:>8}")
EOF
