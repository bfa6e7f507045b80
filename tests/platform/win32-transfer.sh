#!/usr/bin/env bash
# A backup and its restore through funkwart.exe as a user makes them, under
# wine on the X server of scripts/wine-run.sh with COM1 on the transmitter
# simulator: "Daten empf." clicked, a name typed into the save dialog, the
# box confirmed, the transmitter started; then "Daten senden", the same file
# chosen in the open dialog and the box confirmed. The file must hold the
# simulator's image byte for byte, and the simulator must get the file back
# byte for byte. Escape ends the program, which must leave conf.ini as it
# found it.
#   tests/platform/win32-transfer.sh FUNKWART_EXE PROBE_EXE OUT_DIR
# PROBE_EXE (window_probe_win32.exe) finds the buttons and reads the status
# line: wine's child controls have no X windows. On failure a picture of the
# screen is saved in OUT_DIR. Only inside scripts/wine-run.sh; without a host
# simulator (FUNKWART_HOST_SIM) it fails and says how to run it.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
wine_exec=$here/../../scripts/wine-exec.sh
exe=$1
probe=$2
out=$3
# shellcheck source=tests/platform/win32-needs.sh
. "$here/win32-needs.sh"
needs_simulator win32-transfer.sh display
sim=$FUNKWART_HOST_SIM
link=$FUNKWART_WINE_COM1

# MC24: 3072 bytes, conf.ini "03" (COM1, the fourth type).
readonly SIZE=3072 SETTINGS=03

dir=$(mktemp -d "${TMPDIR:-/tmp}/funkwart-wxfer.XXXXXX")
prog=$dir/prog # the program's folder: nothing else of ours in it
mkdir "$prog" "$dir/received"
started=$SECONDS
step="start"
main=
program=
. "$here/win32-drive.sh"
trap end_run EXIT

# An image of the type's size that holds every byte value, the line-end
# and end-of-file bytes among them, then more in a fixed mixed order.
perl -e 'print pack("C*", 0 .. 255, map { ($_ * 151 + 7) % 256 } 0 .. '"$SIZE"' - 257)' \
  >"$dir/image.bin"
[ "$(stat -c %s "$dir/image.bin")" -eq "$SIZE" ] || fail "the image is not $SIZE bytes"

# The transmitter: its menu on a pipe held open, so that it waits for the
# user's start; entry 6 is the image above. It starts sending 1.5 s after
# the start, as a user who has pressed OK and then the transmitter's key.
mkfifo "$dir/control"
exec 3<>"$dir/control"
start_simulator --image "$dir/image.bin" --save-dir "$dir/received" --delay 1500

# A portable copy that finds COM1 and MC24 chosen.
cp "$exe" "$prog/funkwart.exe"
printf '%s' "$SETTINGS" >"$prog/conf.ini"
start_program 150
wait_status "Funkwart Software." 10

step="backup"
target=$prog/sicherung.m24
wintarget="Z:${target//\//\\}"
click "$IDC_RECEIVE"
answer_file_dialog "$wintarget"
confirm_box 10
printf '6\n\n' >&3 # the transmitter's start
# "Daten gespeichert." is the only box after the confirmation.
saved=$(wait_window '^Information$' 30) || fail "no box \"Daten gespeichert.\" within 30 s"
[ -f "$target" ] || fail "the box came but there is no $target"
[ "$(stat -c %s "$target")" -eq "$SIZE" ] ||
  fail "$target has $(stat -c %s "$target") bytes, not $SIZE"
cmp "$dir/image.bin" "$target" || fail "the backup differs from the transmitter's image"
xdotool windowfocus --sync "$saved" key Return
wait_gone "$saved" 10 || fail "the box \"Daten gespeichert.\" did not go with Enter"
wait_status "Daten gespeichert." 10
grep -q "Übertragung beendet: $SIZE Bytes gesendet" "$dir/sim.log" ||
  fail "the simulator did not report $SIZE bytes sent"

step="restore"
click "$IDC_SEND"
answer_file_dialog "$wintarget"
confirm_box 10
# The simulator keeps what it receives once its line has been quiet 1.5 s.
end=$((SECONDS + 30))
until grep -q '^Gespeichert: ' "$dir/sim.log"; do
  ((SECONDS <= end)) || fail "the simulator received no whole file within 30 s"
  sleep 0.2
done
received=$(sed -n 's/^Gespeichert: //p' "$dir/sim.log")
[ "$(wc -l <<<"$received")" -eq 1 ] || fail "the simulator saved more than one transfer: $received"
cmp "$target" "$received" || fail "the simulator received other bytes than the file holds"
# The offer to check the restore comes next; Escape is its Cancel, which
# leaves the restore's result in the status line.
offer=$(wait_window '^Information$' 15) || fail "no offer to check the restore within 15 s"
xdotool windowfocus --sync "$offer" key Escape
wait_gone "$offer" 10 || fail "the offer to check the restore did not go with Escape"
wait_status "Übertragung beendet." 15

step="end"
xdotool windowfocus --sync "$main" key Escape
end=$((SECONDS + 10))
while kill -0 "$program" 2>/dev/null; do
  ((SECONDS <= end)) || fail "Escape did not end the program within 10 s"
  sleep 0.1
done
rc=0
wait "$program" || rc=$?
program=
[ "$rc" -eq 0 ] || fail "the program ended with status $rc"
settings=$(tr -d '\r\n' <"$prog/conf.ini")
[ "$settings" = "$SETTINGS" ] || fail "conf.ini holds \"$settings\", not $SETTINGS"
# Nothing left beside the program of the save (no temporary file); the
# folder the file was chosen in is kept in state.ini.
left=$(find "$prog" -mindepth 1 -printf "%f\n" | sort | tr "\n" " ")
[ "$left" = "conf.ini funkwart.exe sicherung.m24 state.ini " ] || fail "the program's folder holds: $left"
echo "win32-transfer.sh: backup and restore of $SIZE bytes byte-exact, status texts seen, ended with Escape, conf.ini \"$settings\" ($((SECONDS - started)) s)"
