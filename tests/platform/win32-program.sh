#!/usr/bin/env bash
# funkwart.exe run as a user runs it, under wine on the X server of
# scripts/wine-run.sh, with COM1 on the transmitter simulator: its window
# shows, Escape ends it, and it leaves its conf.ini beside itself with the
# choices it showed (COM1, the first type). Before that, with the port of
# conf.ini on no device: the box that says so comes over the window, owned
# by it, captioned with the program's name, and names the port as Windows
# users know it.
#   tests/platform/win32-program.sh FUNKWART_EXE PROBE_EXE
# PROBE_EXE (window_probe_win32.exe) reads the box's text.
# Only inside scripts/wine-run.sh. Without a host simulator
# (FUNKWART_HOST_SIM) it fails and says how to run it: COM1 would not
# open, and the error box would stand in front of the window.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
exe=$1
probe=$2
# shellcheck source=tests/platform/win32-needs.sh
. "$here/win32-needs.sh"
needs_simulator win32-program.sh display
sim=$FUNKWART_HOST_SIM
link=$FUNKWART_WINE_COM1

dir=$(mktemp -d "${TMPDIR:-/tmp}/funkwart-wprog.XXXXXX")
pids=()
cleanup() {
  local pid
  for pid in ${pids[@]+"${pids[@]}"}; do kill "$pid" 2>/dev/null || true; done
  for pid in ${pids[@]+"${pids[@]}"}; do wait "$pid" 2>/dev/null || true; done
  ln -sfn /nonexistent/funkwart-com1 "$link"
  rm -rf "$dir"
}
trap cleanup EXIT

# A copy in a folder of its own: a portable copy keeps conf.ini beside it.
cp "$exe" "$dir/funkwart.exe"

# The port chosen last, COM2, is on no device (wine maps no COM2 here).
# The box comes once the window is on the screen and belongs to it: its
# caption names the program, its text the port as "COM2" (not the
# "\\.\COM2" the program opens) and where Windows shows the ports.
ln -sfn /nonexistent/funkwart-com1 "$link"
printf '10' >"$dir/conf.ini"
FUNKWART_WINE_TIMEOUT=60 "$here/../../scripts/wine-exec.sh" "$dir/funkwart.exe" >"$dir/out.log" 2>&1 &
program=$!
pids+=($program)
box=$(timeout 30 xdotool search --sync --onlyvisible --name '^Funkwart$' | head -n 1) || true
if [ -z "$box" ]; then
  echo "FAILED: COM2 on no device, but no box \"Funkwart\" within 30 s; windows shown:"
  xdotool search --onlyvisible --name . getwindowname %@ 2>/dev/null || true
  exit 1
fi
if ! xdotool search --onlyvisible --name '^Funkwart v1\.4$' >/dev/null; then
  echo "FAILED: the box about COM2 came before the main window, alone"
  exit 1
fi
owner=$("$here/../../scripts/wine-exec.sh" "$probe" owner Funkwart | tr -d '\r') || true
[ "$owner" = "Funkwart v1.4" ] || {
  echo "FAILED: the box about COM2 belongs to '$owner', not the main window"
  exit 1
}
# 0xFFFF: the message box's text control.
text=$("$here/../../scripts/wine-exec.sh" "$probe" text Funkwart 65535 | tr -d '\r') || true
case $text in
  *'Das Gerät COM2 gibt es nicht.'*Geräte-Manager*'Anschlüsse (COM & LPT)'*) ;;
  *) echo "FAILED: the box about COM2 says: '$text'"; exit 1 ;;
esac
case $text in
  *'\\.\'* | *journalctl* | *udev*) echo "FAILED: the box about COM2 says: '$text'"; exit 1 ;;
esac
xdotool windowfocus "$box" key Return
id=$(timeout 30 xdotool search --sync --onlyvisible --name '^Funkwart v1\.4$' | head -n 1) || true
[ -n "$id" ] || { echo "FAILED: no window after the box about COM2"; exit 1; }
# Answered: it is gone, and Escape reaches the window.
for _ in $(seq 100); do
  xdotool search --onlyvisible --name '^Funkwart$' >/dev/null || break
  sleep 0.05
done
xdotool windowfocus "$id" key Escape
wait "$program" || { echo "FAILED: after the box about COM2 the program ended with status $?"; exit 1; }
rm -f "$dir/conf.ini"
"$sim" --link "$link" </dev/null >"$dir/sim.log" 2>&1 &
pids+=($!)
for _ in $(seq 100); do
  case $(readlink "$link") in /dev/pts/*) break ;; esac
  sleep 0.05
done

FUNKWART_WINE_TIMEOUT=60 "$here/../../scripts/wine-exec.sh" "$dir/funkwart.exe" >"$dir/out.log" 2>&1 &
program=$!
pids+=($program)
id=$(timeout 30 xdotool search --sync --onlyvisible --name '^Funkwart v1\.4$' | head -n 1) || true
if [ -z "$id" ]; then
  echo "FAILED: no window \"Funkwart v1.4\" within 30 s"
  exit 1
fi
xdotool windowfocus "$id" key Escape
ended=
for _ in $(seq 100); do
  if ! kill -0 "$program" 2>/dev/null; then
    ended=yes
    break
  fi
  sleep 0.1
done
[ -n "$ended" ] || { echo "FAILED: Escape did not end the program within 10 s"; exit 1; }
wait "$program" || { echo "FAILED: the program ended with status $?"; exit 1; }
if [ ! -f "$dir/conf.ini" ]; then
  echo "FAILED: no conf.ini beside the program"
  ls -la "$dir"
  exit 1
fi
settings=$(tr -d '\r\n' <"$dir/conf.ini")
[ "$settings" = 00 ] || { echo "FAILED: conf.ini holds \"$settings\", not 00"; exit 1; }

# With an argument no window opens: a box says where the commands are, and
# once it is answered the program ends with the status of a wrong command
# line, having written nothing.
rm -f "$dir/conf.ini"
status=0
FUNKWART_WINE_TIMEOUT=60 "$here/../../scripts/wine-exec.sh" "$dir/funkwart.exe" backup \
  >"$dir/out.log" 2>&1 &
program=$!
pids+=($program)
box=$(timeout 30 xdotool search --sync --onlyvisible --name '^Funkwart$' | head -n 1) || true
[ -n "$box" ] || { echo "FAILED: with an argument, no box \"Funkwart\" within 30 s"; exit 1; }
if xdotool search --onlyvisible --name '^Funkwart v1\.4$' >/dev/null; then
  echo "FAILED: with an argument, the window opened as well"
  exit 1
fi
xdotool windowfocus "$box" key Return
wait "$program" || status=$?
[ "$status" -eq 2 ] || { echo "FAILED: with an argument the program ended with status $status, not 2"; exit 1; }
[ ! -e "$dir/conf.ini" ] || { echo "FAILED: with an argument the program wrote conf.ini"; exit 1; }
echo "win32-program.sh: COM2 on no device gets a box \"Funkwart\" naming COM2 over the window it belongs to; window shown, ended with Escape, conf.ini \"$settings\"; an argument gets a box and status 2"
