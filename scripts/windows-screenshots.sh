#!/usr/bin/env bash
# Screenshots of the Windows front-end under Wine and Xvfb:
#   windows-screenshots.sh WINDOWS_BUILD LINUX_BUILD OUT_DIR
# writes OUT_DIR/windows-main-window.png (connected to kelvo-sim.exe, two Linux panels listed) and
# OUT_DIR/windows-settings-dialog.png. The programs run in a Wine virtual desktop on a private
# Xvfb display (the first free number from 90), so Wine draws the windows' frames itself; the
# pictures are taken with GDI by kelvo-winprobe.exe and turned into PNG by Python.
set -euo pipefail
build=$(cd "$1" && pwd)
host=$(cd "$2" && pwd)
mkdir -p "$3"
out=$(cd "$3" && pwd)
root=$(cd "$(dirname "$0")/.." && pwd)

export WINEPREFIX=$build/wineprefix-screens
export WINEDEBUG=-all
export WINEDLLOVERRIDES="mscoree,mshtml=;winemenubuilder.exe=d;winedbg.exe=d"
export WINEARCH=win64

display=
for n in $(seq 90 199); do
  if [ ! -e "/tmp/.X$n-lock" ] && [ ! -e "/tmp/.X11-unix/X$n" ]; then display=$n; break; fi
done
[ -n "$display" ] || { echo "no free X display number" >&2; exit 1; }
work=$(mktemp -d)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wineserver -k 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
Xvfb ":$display" -screen 0 1024x768x24 -nolisten tcp >/dev/null 2>&1 &
pids+=($!)
export DISPLAY=":$display"
for _ in $(seq 100); do xdotool getdisplaygeometry >/dev/null 2>&1 && break; sleep 0.1; done

if [ ! -e "$WINEPREFIX/.kelvo-ready" ]; then
  echo "Preparing the Wine prefix in $WINEPREFIX"
  rm -rf "$WINEPREFIX"
  wine wineboot --init >/dev/null 2>&1 || true
  # Every program of this prefix runs in one virtual desktop, frames and taskbar drawn by Wine.
  wine reg add 'HKCU\Software\Wine\Explorer' /v Desktop /d Default /f >/dev/null 2>&1 || true
  wine reg add 'HKCU\Software\Wine\Explorer\Desktops' /v Default /d 1024x768 /f >/dev/null 2>&1 || true
  wineserver -w || true
  touch "$WINEPREFIX/.kelvo-ready"
fi

# Waits up to 60 s for a line in a file.
wait_line() {
  for _ in $(seq 600); do grep -q "$2" "$1" 2>/dev/null && return 0; sleep 0.1; done
  echo "no '$2' in $1:" >&2; cat "$1" >&2; return 1
}
probe() { (cd "$work" && wine "$build/tests/windows-native/kelvo-winprobe.exe" "$@" 2>/dev/null | sed -n 's/^=> //p'); }
# The first free port from $1 on, counting by ten: four digits read better in the pictures than an
# ephemeral port, and the default ports 3003-3011 stay untouched.
free_port() {
  python3 - "$1" <<'PY'
import socket, sys
for port in range(int(sys.argv[1]), 9999, 10):
    s = socket.socket()
    try:
        s.bind(("0.0.0.0", port))
    except OSError:
        continue
    finally:
        s.close()
    print(port)
    break
PY
}
# A binary PPM picture to PNG, with Python's zlib alone.
to_png() {
  python3 - "$1" "$2" <<'PY'
import struct, sys, zlib
data = open(sys.argv[1], 'rb').read()
parts = data.split(b'\n', 3)
width, height = map(int, parts[1].split())
pixels = parts[3]
rows = b''.join(b'\0' + pixels[y * width * 3:(y + 1) * width * 3] for y in range(height))
def chunk(kind, body):
    return struct.pack('>I', len(body)) + kind + body + struct.pack('>I', zlib.crc32(kind + body))
png = b'\x89PNG\r\n\x1a\n' + chunk(b'IHDR', struct.pack('>IIBBBBB', width, height, 8, 2, 0, 0, 0))
png += chunk(b'IDAT', zlib.compress(rows, 9)) + chunk(b'IEND', b'')
open(sys.argv[2], 'wb').write(png)
PY
}

engine=$(free_port 4003)
pfd=$(free_port 4005)
printf '[ENGINE]\nENABLE=Y\nPORT=%s\n[PFD]\nENABLE=Y\nPORT=%s\n' "$engine" "$pfd" >"$work/KELVOServer.INI"

(cd "$work" && exec wine "$build/tools/kelvo-sim/kelvo-sim.exe" >"$work/sim.log" 2>&1) &
pids+=($!)
wait_line "$work/sim.log" "kelvo-sim ready"
(cd "$work" && KELVO_TRACE=1 exec wine "$build/frontends/win32/KELVOServer.exe" \
  >"$work/server.log" 2>&1) &
pids+=($!)
wait_line "$work/server.log" "link: CONNECTED"
for port in "$engine" "$pfd"; do
  "$host/tools/kelvo-panel/kelvo-panel" --port "$port" --watch 1 0x0560,4,1 >/dev/null 2>&1 &
  pids+=($!)
done
wait_line "$work/server.log" "(2 rows)"
sleep 1  # let the window paint its new rows
probe shot main.ppm >/dev/null
to_png "$work/main.ppm" "$out/windows-main-window.png"

probe click 109 >/dev/null
probe dlg 10000 >/dev/null
wait_line "$work/server.log" "settings shown"
sleep 1
probe dlgshot dialog.ppm >/dev/null
to_png "$work/dialog.ppm" "$out/windows-settings-dialog.png"
probe dlgclick 343 >/dev/null
wait_line "$work/server.log" "settings closed"

# Which tray case this Wine gives: the virtual desktop's taskbar has a notification area.
probe post 0x0112 0xF020 0 >/dev/null
sleep 2
if grep -q "window hidden" "$work/server.log"; then
  echo "tray: the icon was added and the window hidden"
else
  echo "tray: no notification area (error box)"
fi
probe post 0x0010 0 0 >/dev/null || true
echo "Wrote $out/windows-main-window.png and $out/windows-settings-dialog.png"
