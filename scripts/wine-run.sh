#!/usr/bin/env bash
# Runs a Windows program under Wine in a private prefix: wine-run.sh PREFIX PROGRAM [ARGS...]
#
# The prefix is made on first use (about 15 s; a lock lets parallel tests wait for one set-up).
# Wine's debugger is disabled: with it a crashing program hangs or exits 0 and hides the failure.
# The prefix uses the null graphics driver: the programs only host hidden message windows, which
# work there with or without a display. A prefix made with KELVO_WINE_DISPLAY set instead runs every
# program in one Wine virtual desktop on that X display (frames, taskbar and notification area drawn
# by Wine), for the tests of the window; it remembers the display.
set -euo pipefail
prefix=$1
shift
display=${KELVO_WINE_DISPLAY:-}
if [ -z "$display" ] && [ -s "$prefix/.kelvo-display" ]; then
  display=$(cat "$prefix/.kelvo-display")
fi

export WINEPREFIX=$prefix
# KELVO_WINEDEBUG: Wine's trace channels for this run (a test reads what a program asked of Wine).
export WINEDEBUG=${KELVO_WINEDEBUG:--all}
export WINEDLLOVERRIDES="mscoree,mshtml=;winemenubuilder.exe=d;winedbg.exe=d"
export WINEARCH=win64
unset DISPLAY WAYLAND_DISPLAY

if [ ! -e "$prefix/.kelvo-ready" ]; then
  mkdir -p "$(dirname "$prefix")"
  exec 9>"$prefix.lock"
  flock 9
  if [ ! -e "$prefix/.kelvo-ready" ]; then
    rm -rf "$prefix"
    # wineboot's exit code says little (it warns about the missing 32-bit loader); the prefix is
    # checked by its registry instead.
    if [ -n "$display" ]; then
      DISPLAY=$display wine wineboot --init >/dev/null 2>&1 || true
      DISPLAY=$display wine reg add 'HKCU\Software\Wine\Explorer' /v Desktop /d Default /f \
        >/dev/null 2>&1 || true
      DISPLAY=$display wine reg add 'HKCU\Software\Wine\Explorer\Desktops' /v Default \
        /d 1024x768 /f >/dev/null 2>&1 || true
      echo "$display" >"$prefix/.kelvo-display"
    else
      wine wineboot --init >/dev/null 2>&1 || true
      wine reg add 'HKCU\Software\Wine\Drivers' /v Graphics /d null /f >/dev/null 2>&1 || true
    fi
    wineserver -w || true
    if [ ! -s "$prefix/system.reg" ] ||
       { [ -z "$display" ] && ! grep -q '"Graphics"="null"' "$prefix/user.reg"; }; then
      echo "wine-run.sh: could not set up the Wine prefix $prefix" >&2
      exit 1
    fi
    touch "$prefix/.kelvo-ready"
  fi
  flock -u 9
  exec 9>&-
fi

[ -z "$display" ] || export DISPLAY=$display
exec wine "$@"
