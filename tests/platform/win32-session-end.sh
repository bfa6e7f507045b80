#!/usr/bin/env bash
# The session ends (logoff, shutdown) while funkwart.exe waits for the
# transmitter to start a backup, under wine on the X server of
# scripts/wine-run.sh with COM1 on the transmitter simulator: the type is
# changed from MC24 to MC22, "Daten empf." replaces an earlier backup, the
# box is confirmed, and while the countdown runs `wineboot --end-session`
# ends the session as Windows does, ending the process once the window has
# answered. conf.ini must hold the new type ("02"), and the earlier backup
# must be as it was: the transfer is cancelled, nothing half received is
# saved.
#   tests/platform/win32-session-end.sh FUNKWART_EXE PROBE_EXE OUT_DIR
# Only inside scripts/wine-run.sh; without a host simulator
# (FUNKWART_HOST_SIM) it fails and says how to run it.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
wine_exec=$here/../../scripts/wine-exec.sh
exe=$1
probe=$2
out=$3
# shellcheck source=tests/platform/win32-needs.sh
. "$here/win32-needs.sh"
needs_simulator win32-session-end.sh display
sim=$FUNKWART_HOST_SIM
link=$FUNKWART_WINE_COM1

dir=$(mktemp -d "${TMPDIR:-/tmp}/funkwart-wend.XXXXXX")
prog=$dir/prog
mkdir "$prog" "$dir/received"
step="start"
main=
title=
program=
. "$here/win32-drive.sh"
trap end_run EXIT

# The transmitter is never started: its menu waits on a pipe held open.
mkfifo "$dir/control"
exec 3<>"$dir/control"
start_simulator --save-dir "$dir/received"

# A portable copy that finds COM1 and MC24 chosen, beside an earlier MC22
# backup of every byte value.
cp "$exe" "$prog/funkwart.exe"
printf '03' >"$prog/conf.ini"
perl -e 'print pack("C*", map { ($_ * 97 + 13) % 256 } 0 .. 1023)' >"$dir/earlier.m22"
cp "$dir/earlier.m22" "$prog/sicherung.m22"
start_program 60
wait_status "Funkwart Software." 10

step="type"
click "$IDC_TYPE"
xdotool key --delay 50 Up Return
end=$((SECONDS + 10))
until [ "$(probe text "$IDC_TYPE" || true)" = MC22 ]; do
  ((SECONDS <= end)) || fail "the type list shows \"$(probe text "$IDC_TYPE" || true)\", not MC22"
  sleep 0.2
done

step="backup"
click "$IDC_RECEIVE"
answer_file_dialog "Z:${prog//\//\\}\\sicherung.m22"
# The file is there: the program asks before it would replace it; Yes.
question=$(wait_window '^Speichern$' 10) || fail "no question \"Speichern\" within 10 s"
xdotool windowfocus --sync "$question" key y
wait_gone "$question" 10 || fail "the question did not go with Y"
confirm_box 10
end=$((SECONDS + 10))
until [[ "$(status_text || true)" == "Warte auf Sender: "* ]]; do
  ((SECONDS <= end)) || fail "no countdown in the status line within 10 s"
  sleep 0.2
done

step="session end"
FUNKWART_WINE_TIMEOUT=30 "$wine_exec" wineboot --end-session >>"$dir/program.log" 2>&1 ||
  fail "wineboot --end-session ended with status $?"
end=$((SECONDS + 10))
while kill -0 "$program" 2>/dev/null; do
  ((SECONDS <= end)) || fail "the program still runs 10 s after the session ended"
  sleep 0.1
done
wait "$program" 2>/dev/null || true
program=
settings=$(tr -d '\r\n' <"$prog/conf.ini")
[ "$settings" = 02 ] || fail "conf.ini holds \"$settings\", not 02 (the type chosen last)"
cmp "$dir/earlier.m22" "$prog/sicherung.m22" || fail "the earlier backup was changed"
left=$(find "$prog" -mindepth 1 -printf "%f\n" | sort | tr "\n" " ")
[ "$left" = "conf.ini funkwart.exe sicherung.m22 state.ini " ] || fail "the program's folder holds: $left"
echo "win32-session-end.sh: session ended during the wait, conf.ini \"$settings\", the earlier backup unchanged"
