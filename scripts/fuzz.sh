#!/usr/bin/env bash
# Builds the fuzzers (clang, libFuzzer, address + undefined sanitizers) and runs each for a fixed
# time. The seeds in fuzz/corpus/ run first, so every input that once found a fault is tried again.
# New inputs go to build/fuzz/corpus/, crashing ones to build/fuzz/artifacts/: keep a crashing
# input in fuzz/corpus/<name>/ once its fault is mended.
#   scripts/fuzz.sh [SECONDS_EACH] [NAME...]
set -euo pipefail
cd "$(dirname "$0")/.."

seconds=${1:-60}
shift || true
names=("$@")
[ ${#names[@]} -gt 0 ] || names=(integer panel_request profile link_answer sim_request live_line)

cmake --preset fuzz >/dev/null
cmake --build --preset fuzz -j "$(nproc)" --target "${names[@]/#/fuzz_}"

failed=()
for name in "${names[@]}"; do
  work=build/fuzz/corpus/$name
  artifacts=build/fuzz/artifacts/$name/
  mkdir -p "$work" "$artifacts"
  log=build/fuzz/$name.log
  echo "fuzz_$name: ${seconds}s"
  # The runtime directory of the in-process stand-in is a fresh temporary directory per run.
  if build/fuzz/fuzz/fuzz_"$name" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=4096 \
      -max_len=4096 -print_final_stats=1 -artifact_prefix="$artifacts" \
      "$work" "fuzz/corpus/$name" >"$log" 2>&1; then
    grep -E '^(#[0-9]+ *DONE|stat::number_of_executed_units)' "$log" | tail -n 2 | sed 's/^/  /'
  else
    echo "  FAILED; the report:" >&2
    grep -E -A30 '^==[0-9]+==|^SUMMARY' "$log" | head -n 60 >&2 || tail -n 40 "$log" >&2
    ls "$artifacts" >&2
    failed+=("$name")
  fi
done
if [ ${#failed[@]} -gt 0 ]; then
  echo "fuzzers that found a fault: ${failed[*]}" >&2
  exit 1
fi
