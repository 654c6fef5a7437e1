#!/usr/bin/env bash
# Runs the Windows build's tests under Wine: test-windows.sh BUILD_DIR [JOBS]
#
# A fresh private prefix under the build tree each run, one Wine server kept up for the whole run
# (so each test program does not start its own) and always stopped at the end.
set -euo pipefail
build=$(cd "$1" && pwd)
jobs=${2:-4}
root=$(cd "$(dirname "$0")/.." && pwd)

export WINEPREFIX=$build/wineprefix
export WINEDEBUG=-all
export WINEDLLOVERRIDES="mscoree,mshtml=;winemenubuilder.exe=d;winedbg.exe=d"

rm -rf "$WINEPREFIX" "$WINEPREFIX.lock"
trap 'wineserver -k >/dev/null 2>&1 || true' EXIT
echo "Preparing the Wine prefix in $WINEPREFIX"
# wine-run.sh sets the prefix up on first use; `cmd /c exit` is the smallest program to give it.
"$root/scripts/wine-run.sh" "$WINEPREFIX" cmd /c exit >/dev/null 2>&1
# The set-up's server ends a few seconds after its last program; then one is started that stays.
wineserver -w
wineserver -p
# The first program of a server session starts Wine's own services, and the first window the
# desktop process; they inherit that program's output and hold it open for their whole life, so a
# test's output would never end. One program with a window, its output going nowhere, starts them.
"$root/scripts/wine-run.sh" "$WINEPREFIX" "$build/tests/windows/kelvo_win_link_tests.exe" \
  --gtest_filter=LinkWin32Test.CapacityBoundaries </dev/null >/dev/null 2>&1 || true
ctest --preset windows -j "$jobs"
