#!/usr/bin/env bash
# Builds and runs every test: debug (warnings as errors), release (with the
# tests on the kernel's real serial drivers in a virtual machine),
# AddressSanitizer + UBSan and ThreadSanitizer; the Windows builds, win64
# with its tests under wine64 (scripts/wine-run.sh) and win32 built and
# linked only; the Windows zip and installer, installed and uninstalled
# under wine (scripts/package-windows-check.sh); then the Debian package as
# installed (scripts/package-check.sh).
# Usage: scripts/test.sh [preset | winpackage | package ...]   (default: all of them)
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh --test

steps=("$@")
[ ${#steps[@]} -eq 0 ] && steps=(debug release asan tsan win64 win32 winpackage package)

# Tests never touch a real serial port: COM1/COM2 point nowhere unless a
# test maps them to a pseudo-terminal of its own.
export FUNKWART_COM1=/nonexistent/funkwart-com1
export FUNKWART_COM2=/nonexistent/funkwart-com2
export QT_QPA_PLATFORM=offscreen

# The Windows program: `file` names its kind (PE32 or PE32+); it is a
# window program (subsystem 2), so no console opens with it; its resources
# hold the version record (type 16) and the icon group (type 14), both
# German (0407), and the manifest (type 24, resource 1).
check_windows_exe() {
  local exe=$1 kind=$2 objdump=$3 headers resources
  if ! file -b "$exe" | grep -q "^$kind executable"; then
    echo "$exe: not a $kind executable: $(file -b "$exe")" >&2
    return 1
  fi
  headers=$("$objdump" -p "$exe")
  if ! grep -Eq '^Subsystem[[:space:]]+0+2[[:space:]]' <<<"$headers"; then
    echo "$exe: not a window program: $(grep '^Subsystem' <<<"$headers")" >&2
    return 1
  fi
  # objdump lists the resource tree by indentation: type, name, language.
  resources=$(sed -n '/The .rsrc Resource Directory section/,$p' <<<"$headers" |
    awk '/^[0-9a-f]+   Entry: ID:/ { type = $4 } /^[0-9a-f]+     Entry: ID:/ { name = $4 }
         /^[0-9a-f]+       Entry: ID:/ { print type, name, $4 }')
  for type in 0x000010 0x00000e; do
    if ! grep -Eq "^$type, 0x[0-9a-f]+, 0x000407," <<<"$resources"; then
      echo "$exe: no German resource of type $type (version record 0x10, icon group 0xe)" >&2
      return 1
    fi
  done
  if ! grep -q "^0x000018, 0x000001," <<<"$resources"; then
    echo "$exe: no application manifest (type 0x18, resource 1)" >&2
    return 1
  fi
  echo "$exe: $kind window program with version record, icon and manifest"
}

jobs=$(nproc)
failed=()
for p in "${steps[@]}"; do
  echo "=== $p ==="
  case "$p" in
    package)
      scripts/package-check.sh || failed+=("$p")
      continue
      ;;
    winpackage)
      scripts/package-windows-check.sh || failed+=("$p")
      continue
      ;;
    win64 | win32)
      cmake --preset "$p" >/dev/null
      cmake --build --preset "$p" -j "$jobs"
      exe=build/$p/app/funkwart.exe
      if [ "$p" = win64 ]; then
        check_windows_exe "$exe" PE32+ x86_64-w64-mingw32-objdump || failed+=("$p")
        # The serial tests wire COM1 to the transmitter simulator, a Linux
        # program: built from the debug preset, nothing else of it.
        cmake --preset debug >/dev/null
        cmake --build --preset debug -j "$jobs" --target funkwart-sim
        # wine only in its namespace, with its own prefix in the build folder.
        FUNKWART_HOST_SIM=$PWD/build/debug/tools/funkwart-sim \
          scripts/wine-run.sh "build/$p" ctest --preset "$p" -j "$jobs" || failed+=("$p")
      else
        # Built and linked, not run: 32-bit wine would bring some 90 packages.
        check_windows_exe "$exe" PE32 i686-w64-mingw32-objdump || failed+=("$p")
      fi
      continue
      ;;
  esac
  cmake --preset "$p" >/dev/null
  cmake --build --preset "$p" -j "$jobs"
  if ! ctest --preset "$p" -j "$jobs"; then
    failed+=("$p")
  fi
done

if [ ${#failed[@]} -ne 0 ]; then
  echo "FAILED: ${failed[*]}"
  exit 1
fi
echo "All passed: ${steps[*]}"
