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

desktop=$build/wineprefix-desktop
rm -rf "$WINEPREFIX" "$WINEPREFIX.lock" "$desktop" "$desktop.lock"
xvfb=
cleanup() {
  wineserver -k >/dev/null 2>&1 || true
  WINEPREFIX=$desktop wineserver -k >/dev/null 2>&1 || true
  [ -z "$xvfb" ] || kill "$xvfb" 2>/dev/null || true
  # Its display is gone: a later run of the suite alone makes the prefix anew, with the null driver.
  if [ -n "$xvfb" ]; then
    WINEPREFIX=$desktop wineserver -w >/dev/null 2>&1 || true
    rm -rf "$desktop"
  fi
}
trap cleanup EXIT
echo "Preparing the Wine prefix in $WINEPREFIX"
# wine-run.sh sets the prefix up on first use; `cmd /c exit` is the smallest program to give it.
"$root/scripts/wine-run.sh" "$WINEPREFIX" cmd /c exit >/dev/null 2>&1
# The set-up's server ends a few seconds after its last program; then one is started that stays.
wineserver -w
wineserver -p
# The first program of a server session starts Wine's own services, and the first window the
# desktop process; they inherit that program's output and hold it open for their whole life, so a
# test's output would never end. One program with a window, its output going nowhere, starts them.
"$root/scripts/wine-run.sh" "$WINEPREFIX" "$build/tests/windows-native/kelvo_win_link_tests.exe" \
  --gtest_filter=LinkWin32Test.CapacityBoundaries </dev/null >/dev/null 2>&1 || true

# The window tests draw: a private Xvfb display (the first free number from 90) and a prefix of
# their own whose programs share one Wine virtual desktop, with its notification area. Without
# Xvfb their prefix is made on first use with the null driver, and the tray case says so.
if command -v Xvfb >/dev/null 2>&1; then
  for n in $(seq 90 199); do
    if [ ! -e "/tmp/.X$n-lock" ] && [ ! -e "/tmp/.X11-unix/X$n" ]; then
      Xvfb ":$n" -screen 0 1024x768x24 -nolisten tcp >/dev/null 2>&1 &
      xvfb=$!
      for _ in $(seq 100); do [ -e "/tmp/.X11-unix/X$n" ] && break; sleep 0.1; done
      echo "Preparing the window tests' Wine prefix in $desktop on display :$n"
      KELVO_WINE_DISPLAY=":$n" "$root/scripts/wine-run.sh" "$desktop" cmd /c exit >/dev/null 2>&1
      WINEPREFIX=$desktop wineserver -w
      WINEPREFIX=$desktop wineserver -p
      # As above: the desktop process and the services start with a program whose output goes
      # nowhere.
      "$root/scripts/wine-run.sh" "$desktop" "$build/tests/windows-native/kelvo-winprobe.exe" title \
        </dev/null >/dev/null 2>&1 || true
      break
    fi
  done
fi
ctest --preset windows -j "$jobs"
