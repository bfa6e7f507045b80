#!/usr/bin/env bash
# funkwart-cli.exe run from a shell as a user runs it, under wine with COM1 on
# the transmitter simulator: help and version on standard output, a wrong
# command line refused with status 2, a port that does not open with 3, the
# port list, a backup into a file with a non-ASCII name saved byte for byte,
# a restore received byte for byte, and the copies both kept in the history.
#   tests/platform/win32-cli.sh FUNKWART_CLI_EXE VERSION
# Only inside scripts/wine-run.sh; without a host simulator
# (FUNKWART_HOST_SIM) it fails and says how to run it.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
exec_wine=$here/../../scripts/wine-exec.sh
exe=$1
version=$2
# shellcheck source=tests/platform/win32-needs.sh
. "$here/win32-needs.sh"
needs_simulator win32-cli.sh
sim=$FUNKWART_HOST_SIM
link=$FUNKWART_WINE_COM1

dir=$(mktemp -d "${TMPDIR:-/tmp}/funkwart-wcli.XXXXXX")
trap 'stop_sim; rm -rf "$dir"' EXIT

# A transmitter on a pseudo-terminal of its own for each transfer: wine sets
# a pseudo-terminal's line up only once. Driven through a pipe: "6" chooses
# the image, an empty line starts the transmission.
start_sim() {
  rm -rf "$dir/save" "$dir/control"
  mkdir "$dir/save"
  mkfifo "$dir/control"
  exec 3<>"$dir/control"
  "$sim" --link "$link" --image "$dir/image.bin" --save-dir "$dir/save" <&3 >"$dir/sim.log" 2>&1 &
  simpid=$!
  await_sim win32-cli.sh "$dir/sim.log"
}

fail() {
  echo "FAILED: $*"
  echo "--- standard output"; cat "$dir/out" 2>/dev/null || true
  echo "--- standard error"; cat "$dir/err" 2>/dev/null || true
  echo "--- simulator"; cat "$dir/sim.log" 2>/dev/null || true
  exit 1
}

# A portable copy: it looks for conf.ini beside itself, and finds none.
cp "$exe" "$dir/funkwart-cli.exe"
cd "$dir"
# An MC18 backup of one model: every byte value, then two more.
perl -e 'print pack("C*", 0 .. 255, 0x0D, 0x0A)' >"$dir/image.bin"
export LC_ALL=C.UTF-8  # wine hands the program the arguments' UTF-8 as it is

# The program's output with the console's line ends as a shell reads them.
run() {
  rc=0
  FUNKWART_WINE_TIMEOUT=60 "$exec_wine" "$dir/funkwart-cli.exe" "$@" >"$dir/out.raw" 2>"$dir/err.raw" || rc=$?
  tr -d '\r' <"$dir/out.raw" >"$dir/out"
  tr -d '\r' <"$dir/err.raw" >"$dir/err"
}

run --version
[ "$rc" -eq 0 ] && [ "$(cat out)" = "funkwart-cli $version" ] && [ ! -s err ] ||
  fail "--version: status $rc"
run --help
[ "$rc" -eq 0 ] && grep -q '^Befehle:' out && grep -q 'funkwart-cli help BEFEHL' out &&
  ! grep -q Fenster out && [ ! -s err ] || fail "--help: status $rc"
run
[ "$rc" -eq 2 ] && grep -q 'Befehl fehlt' err && [ ! -s out ] || fail "no arguments: status $rc"
run backup --type MC99 m.m18
[ "$rc" -eq 2 ] && grep -q 'unbekannter Sendertyp „MC99“' err || fail "a bad type: status $rc"
run ports
[ "$rc" -eq 0 ] && grep -q "^COM1	" out || fail "ports: status $rc"
run backup --type MC18 m.m18
[ "$rc" -eq 3 ] && grep -q '^COM1: ' err && [ ! -e m.m18 ] || fail "COM1 unmapped: status $rc"

# The backup: the transmission starts once the program says it waits.
target='Modell-Müller.m18'
start_sim
rc=0
FUNKWART_WINE_TIMEOUT=60 "$exec_wine" "$dir/funkwart-cli.exe" backup --type mc18 "$target" \
  >"$dir/out" 2>"$dir/err" &
program=$!
for _ in $(seq 300); do
  grep -q 'Warte auf Sender' "$dir/err" && break
  kill -0 "$program" 2>/dev/null || break
  sleep 0.1
done
grep -q 'Warte auf Sender' "$dir/err" || fail "the backup never waited for the transmitter"
printf '6\n\n' >&3
wait "$program" || rc=$?
tr -d '\r' <"$dir/err" >"$dir/err.txt" && mv "$dir/err.txt" "$dir/err"
[ "$rc" -eq 0 ] || fail "backup: status $rc"
cmp "$dir/$target" "$dir/image.bin" || fail "backup: the file is not what the transmitter sent"
[ "$(tail -n 1 err)" = "Daten gespeichert." ] || fail "backup: the last line"
stop_sim

# The restore of what was saved, as the simulator received it.
start_sim
run restore --type MC18 "$target"
[ "$rc" -eq 0 ] && [ "$(tail -n 1 err)" = "Übertragung beendet." ] || fail "restore: status $rc"
for _ in $(seq 100); do
  [ -n "$(ls "$dir/save")" ] && break
  sleep 0.1
done
saved=$(ls "$dir"/save/* 2>/dev/null | head -n 1)
[ -n "$saved" ] && cmp "$saved" "$dir/image.bin" || fail "restore: the transmitter got other bytes"
stop_sim

# Both transfers left their copies in %LOCALAPPDATA%\Funkwart (the prefix's,
# which keeps those of earlier runs too): the restore's newest, then the
# backup's, each with the image's hash.
run history
[ "$rc" -eq 0 ] || fail "history: status $rc"
hash=$(sha256sum "$dir/image.bin" | cut -c 1-12)
for row in "1 gesendet" "2 empfangen"; do
  set -- $row
  line=$(sed -n "${1}p" out)
  [ "$(printf '%s' "$line" | cut -f 2-5)" = "MC18	$2	258	$hash" ] ||
    fail "history: line $1 is \"$line\", not the $2 copy"
  case $(printf '%s' "$line" | cut -f 6) in *'\Funkwart\'*_MC18.m18) ;; *) fail "history: path in \"$line\"" ;; esac
done
echo "win32-cli.sh: funkwart-cli.exe passed"
