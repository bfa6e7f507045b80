#!/usr/bin/env bash
# Runs a Windows test program under wine with COM1 wired to the transmitter
# simulator on a host pseudo-terminal. Only inside scripts/wine-run.sh, which
# registered COM1 as the link in FUNKWART_WINE_COM1; the simulator points that
# link at its pseudo-terminal while it runs.
#   tests/platform/win32-sim.sh TEST_EXE
# Each test of the program runs on a simulator of its own: wine sets up a
# pseudo-terminal's line only once (a second SetCommState on it fails with
# error 87), and a port is configured once per open.
# The simulator is a Linux program (funkwart-sim of a Linux build), named by
# FUNKWART_HOST_SIM; without it the test fails and says how to run it.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
exec_wine=$here/../../scripts/wine-exec.sh
exe=$1
# shellcheck source=tests/platform/win32-needs.sh
. "$here/win32-needs.sh"
needs_simulator win32-sim.sh
sim=$FUNKWART_HOST_SIM
link=$FUNKWART_WINE_COM1

dir=$(mktemp -d "${TMPDIR:-/tmp}/funkwart-wsim.XXXXXX")
trap 'stop_sim; rm -rf "$dir"' EXIT

# What the simulator sends when asked: every byte value, then more of them
# in a fixed mixed order, 8194 bytes (an MC18/MC20 backup of all models).
perl -e 'print pack("C*", 0 .. 255, map { ($_ * 167 + 13) % 256 } 0 .. 8194 - 257)' >"$dir/image.bin"

start_sim() {
  rm -rf "$dir/save" "$dir/control"
  mkdir "$dir/save"
  mkfifo "$dir/control"
  exec 3<>"$dir/control" # held open: the simulator never sees its input end
  "$sim" --link "$link" --image "$dir/image.bin" --save-dir "$dir/save" <&3 >"$dir/sim.log" 2>&1 &
  simpid=$!
  await_sim win32-sim.sh "$dir/sim.log"
}

# gtest lists "Suite." lines, then the suite's tests indented.
tests=$("$exec_wine" "$exe" --gtest_list_tests | tr -d '\r' |
  awk '/^[^ ]/ { suite = $1 } /^  [^ ]/ { print suite $1 }')
[ -n "$tests" ] || { echo "win32-sim.sh: $exe lists no tests"; exit 1; }
failed=()
for t in $tests; do
  start_sim
  if ! FUNKWART_SIM_DIR=$dir "$exec_wine" "$exe" --gtest_filter="$t" --gtest_brief=1; then
    failed+=("$t")
    echo "--- simulator ---"
    cat "$dir/sim.log"
  fi
  stop_sim
done
echo "win32-sim.sh: $(wc -w <<<"$tests") tests, each on a simulator of its own"
if [ ${#failed[@]} -ne 0 ]; then
  echo "FAILED: ${failed[*]}"
  exit 1
fi
