#!/usr/bin/env bash
# Installs the Debian packages the build, the tests and the run command need, when missing.
# Works as root or through sudo; does nothing when everything is already there.
set -euo pipefail

packages=(
  cmake ninja-build g++ make pkg-config
  libgtest-dev libgmock-dev libbenchmark-dev
  qt6-base-dev libgl-dev
  xvfb xauth
  # The tray test: a window manager with a tray under Xvfb, mouse input through xdotool. The
  # windows' font where Tahoma is missing: DejaVu Sans Condensed.
  jwm xdotool fonts-dejavu-core fonts-dejavu-extra
  procps psmisc iproute2 locales
  clang libclang-rt-14-dev
  python3 dpkg-dev file gnuplot-nox desktop-file-utils
  g++-mingw-w64-x86-64-posix googletest wine wine64
  # Wine's own Tahoma for the Windows front-end's windows.
  fonts-wine
  # The Windows installer (the portable zip is made by CMake itself).
  nsis
  # kelvo-web: Boost's Asio and Beast (headers only, also for the Windows build); its page's
  # test in a headless browser.
  libboost-dev chromium chromium-driver
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done
# The tests check the decimal separator of a comma locale.
need_locale=0
locale -a 2>/dev/null | grep -qix 'de_DE.utf8' || need_locale=1

[ ${#missing[@]} -eq 0 ] && [ $need_locale -eq 0 ] && exit 0

if [ "$(id -u)" -eq 0 ]; then
  sudo=()
elif command -v sudo >/dev/null 2>&1; then
  sudo=(sudo)
else
  echo "Missing packages: ${missing[*]}; run as root or install sudo." >&2
  exit 1
fi

if [ ${#missing[@]} -gt 0 ]; then
  echo "Installing: ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  log=$(mktemp)
  if ! { "${sudo[@]}" apt-get update -qq && "${sudo[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"; } >"$log" 2>&1; then
    cat "$log" >&2
    rm -f "$log"
    exit 1
  fi
  rm -f "$log"
fi
if [ $need_locale -eq 1 ]; then
  "${sudo[@]}" localedef -i de_DE -f UTF-8 de_DE.UTF-8 || echo "warning: could not generate de_DE.UTF-8" >&2
fi
