#!/usr/bin/env bash
# Installs the Debian packages a task needs, when missing, and nothing more:
#
#   scripts/deps.sh run       building and running the Linux server (make run)
#   scripts/deps.sh test      the Linux test suite, the benchmarks and clang-tidy (make check,
#                             test-linux, bench, tidy)
#   scripts/deps.sh windows   the Windows cross build, its installer and its suite under Wine
#   scripts/deps.sh package   the Debian package (make package), with `run`
#   scripts/deps.sh fuzz      the fuzzers (clang with libFuzzer)
#   scripts/deps.sh all       everything (make test)
#   scripts/deps.sh --list SET...   prints the packages of the sets and installs nothing
#
# Several sets may be named at once. Works as root or through sudo; does nothing when everything is
# already there.
set -euo pipefail

# The compiler, the build tools and Qt: enough to build the server, the stand-in and the panel
# tools. The windows' fonts: Tahoma where installed, else DejaVu Sans Condensed. The live port needs
# Boost's Asio and Beast (headers only, also for the Windows build).
run_packages=(cmake ninja-build g++ make pkg-config qt6-base-dev libgl-dev
              fonts-dejavu-core fonts-dejavu-extra libboost-dev)
test_packages=(
  libgtest-dev libgmock-dev libbenchmark-dev
  # The window tests: a private X server; the tray test adds a window manager with a tray (jwm)
  # and mouse input through xdotool.
  xvfb xauth jwm xdotool
  procps psmisc iproute2 locales
  # The documented Python client, the Debian package test, the benchmark plots, the desktop entry.
  python3 dpkg-dev file gnuplot-nox desktop-file-utils
  # The instrument page's test in a headless browser.
  chromium chromium-driver
  # The naming scheme and rules of .clang-tidy (make tidy).
  clang-tidy
)
windows_packages=(
  g++-mingw-w64-x86-64-posix googletest wine wine64
  # Wine's own Tahoma for the Windows front-end's windows, the icon drawn at build time, the window
  # tests' virtual desktop on Xvfb.
  fonts-wine python3 xvfb xauth
  # The installer (the portable zip is made by CMake itself).
  nsis
)
# CPack reads the programs' library dependencies with dpkg-shlibdeps.
package_packages=(dpkg-dev file)
fuzz_packages=(clang libclang-rt-14-dev)

list_only=0
if [ "${1:-}" = "--list" ]; then
  list_only=1
  shift
fi
[ $# -gt 0 ] || set -- run

packages=()
need_locale=0
for set_name in "$@"; do
  case $set_name in
    run) packages+=("${run_packages[@]}") ;;
    test) packages+=("${run_packages[@]}" "${test_packages[@]}"); need_locale=1 ;;
    windows) packages+=("${run_packages[@]}" "${windows_packages[@]}") ;;
    package) packages+=("${run_packages[@]}" "${package_packages[@]}") ;;
    fuzz) packages+=("${run_packages[@]}" "${fuzz_packages[@]}") ;;
    all)
      packages+=("${run_packages[@]}" "${test_packages[@]}" "${windows_packages[@]}"
                 "${package_packages[@]}" "${fuzz_packages[@]}")
      need_locale=1
      ;;
    *) echo "deps.sh: unknown set '$set_name' (run, test, windows, package, fuzz, all)" >&2
       exit 2 ;;
  esac
done
mapfile -t packages < <(printf '%s\n' "${packages[@]}" | awk '!seen[$0]++')

if [ $list_only -eq 1 ]; then
  printf '%s\n' "${packages[@]}"
  exit 0
fi

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done
# The tests check the decimal separator of a comma locale.
if [ $need_locale -eq 1 ] && locale -a 2>/dev/null | grep -qix 'de_DE.utf8'; then
  need_locale=0
fi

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
