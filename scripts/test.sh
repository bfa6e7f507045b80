#!/usr/bin/env bash
# Builds and runs every test: debug (warnings as errors), release (with the
# tests on the kernel's real serial drivers in a virtual machine),
# AddressSanitizer + UBSan and ThreadSanitizer, then the Debian package as
# installed (scripts/package-check.sh).
# Usage: scripts/test.sh [preset | package ...]   (default: all of them)
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh --test

steps=("$@")
[ ${#steps[@]} -eq 0 ] && steps=(debug release asan tsan package)

# Tests never touch a real serial port: COM1/COM2 point nowhere unless a
# test maps them to a pseudo-terminal of its own.
export FUNKWART_COM1=/nonexistent/funkwart-com1
export FUNKWART_COM2=/nonexistent/funkwart-com2
export QT_QPA_PLATFORM=offscreen

jobs=$(nproc)
failed=()
for p in "${steps[@]}"; do
  echo "=== $p ==="
  if [ "$p" = package ]; then
    scripts/package-check.sh || failed+=("$p")
    continue
  fi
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
