#!/usr/bin/env bash
# Installs the Debian packages Funkwart needs; does nothing when they are
# there already.
#   scripts/setup.sh            to build and run the program (scripts/run.sh)
#   scripts/setup.sh --package  and to build its Debian package (scripts/package.sh)
#   scripts/setup.sh --windows  and to build for Windows and test under wine
#   scripts/setup.sh --windows-package  and to pack the Windows zip and
#                               installer (scripts/package-windows.sh)
#   scripts/setup.sh --test     and to run every test (scripts/test.sh), the
#                               Windows builds among them
# One package a line, so that lists from different changes merge cleanly.
set -euo pipefail

build=(
  build-essential
  cmake
  ninja-build
  pkg-config
  qt6-base-dev
  qt6-translations-l10n
  libgl-dev
  libudev-dev
  libssl-dev    # SHA-256 of the kept copies, from libcrypto
  libcli11-dev  # the command line's arguments; header-only, for Windows too
)

package=(
  dpkg-dev
  file
)

# The posix thread model: GoogleTest's sources build only with it.
windows=(
  g++-mingw-w64-x86-64-posix
  g++-mingw-w64-i686-posix
  binutils-mingw-w64  # windres, and objdump to check the resources
  perl                # res/pack-ico.pl packs the icon (Compress::Zlib)
  googletest          # built from /usr/src/googletest for Windows
  wine64              # runs the x86-64 tests; 32-bit wine would pull in ~90 packages
  file
  xvfb                # the window tests' X server (scripts/wine-run.sh starts it)
  xauth
  xdotool             # the window tests find and answer funkwart.exe's windows
)

# The Windows zip and installer, on top of the Windows build.
windows_package=(
  zip
  unzip  # the package check lists the zip
  nsis   # makensis
)

test=(
  googletest
  libgtest-dev
  libgmock-dev
  xvfb
  xauth
  xdotool
  imagemagick
  lintian
  desktop-file-utils
  appstream
  umockdev         # the port list against a fake udev database
  libumockdev-dev
  mount      # the package check: the installed program's own /usr/bin
  openbox    # scripts/screenshot.sh: the window with its title bar
  x11-utils  # scripts/screenshot.sh: xprop, to see the window manager is up
  qemu-system-x86  # the tests on real drivers: the virtual machine
  busybox-static   # the tests on real drivers: the guest's tools
)

packages=("${build[@]}")
case "${1:-}" in
  "") ;;
  --package) packages+=("${package[@]}") ;;
  --windows) packages+=("${windows[@]}") ;;
  --windows-package) packages+=("${windows[@]}" "${windows_package[@]}") ;;
  --test) packages+=("${package[@]}" "${windows[@]}" "${windows_package[@]}" "${test[@]}") ;;
  *)
    echo "usage: scripts/setup.sh [--package | --windows | --windows-package | --test]" >&2
    exit 2
    ;;
esac

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done
[ ${#missing[@]} -eq 0 ] && exit 0

echo "Installing: ${missing[*]}"
sudo=""
[ "$(id -u)" -eq 0 ] || sudo="sudo"
export DEBIAN_FRONTEND=noninteractive
$sudo apt-get update -q
$sudo apt-get install -y -q --no-install-recommends "${missing[@]}"
