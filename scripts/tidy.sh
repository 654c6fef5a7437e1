#!/usr/bin/env bash
# Runs clang-tidy (.clang-tidy: the naming scheme, braces, the bug-prone patterns) over the sources
# of the folders it fits, from a build's compile_commands.json, several files at once. Any warning
# fails the run.
#
#   scripts/tidy.sh [BUILD_DIR] [JOBS]     BUILD_DIR defaults to build/ci, JOBS to the processors
#
# Left out: platform/ipc and platform/winsock, which mirror the Windows API's own names; the
# tests, the benchmarks and the simulator and soak tools, whose own names are not in line yet;
# and the Windows-only sources (frontends/win32, the *Win32.cpp units), which no Linux build
# compiles.
set -euo pipefail

cd "$(dirname "$0")/.."
build=${1:-build/ci}
jobs=${2:-$(nproc)}

if [ ! -f "$build/compile_commands.json" ]; then
  echo "tidy.sh: no $build/compile_commands.json; configure the build first (cmake --preset ci)" >&2
  exit 2
fi
runner=$(command -v run-clang-tidy-14 || command -v run-clang-tidy || true)
tidy=$(command -v clang-tidy-14 || command -v clang-tidy || true)
if [ -z "$runner" ] || [ -z "$tidy" ]; then
  echo "tidy.sh: clang-tidy is not installed (scripts/deps.sh test installs it)" >&2
  exit 2
fi

# The folders the scheme fits, as paths inside this checkout.
folders='app|net|live|settings|simlink|platform/core|platform/threads|frontends/qt|frontends/headless|tools/kelvo-panel'
files="^$(pwd)/($folders)/[^/]*\\.cpp\$"
headers="^$(pwd)/($folders)/[^/]*\\.h\$"

log=$(mktemp)
trap 'rm -f "$log"' EXIT
status=0
"$runner" -quiet -clang-tidy-binary "$tidy" -p "$build" -j "$jobs" \
  -header-filter "$headers" "$files" >"$log" 2>&1 || status=$?
# Only the findings and their context, without colours; clang-tidy's counts of suppressed warnings
# are noise.
sed -i 's/\x1b\[[0-9;]*m//g' "$log"
grep -v -E '^[0-9]+ warnings? (and [0-9]+ errors? )?generated\.$|^Suppressed [0-9]+ warnings|^Use -header-filter|^Running clang-tidy|^clang-apply-replacements version|^(/usr/bin/)?clang-tidy(-[0-9]+)? ' "$log" || true
if [ $status -ne 0 ] || grep -q -E ': (warning|error):' "$log"; then
  echo "tidy.sh: clang-tidy found something (see above)" >&2
  exit 1
fi
echo "tidy.sh: clean"
