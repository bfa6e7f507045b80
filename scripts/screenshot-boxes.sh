#!/usr/bin/env bash
# Renders the boxes and lists a user meets when a port is missing, with the
# real window under Xvfb and openbox as scripts/screenshot.sh does, and saves
# them in docs/boxes/:
#   start-failure.png      COM1 missing at start: the box over the window
#   file-as-port.png       a plain file given as COM1: "no serial port"
#   unplugged.png          the chosen adapter pulled: the closed list
#   unplugged-open.png     the same list opened
#   adapter-missing.png    the remembered adapter absent at start, tooltip
#   target-refused.png     a backup into a folder that is not there: why, before
#                          the transmitter is asked for
#   check-question.png     after a restore: the offer to check it
#   check-equal.png        the transmitter sent the file back unchanged
#   check-differs.png      the transmitter sent back three bytes changed
#   partly-written.png     the adapter pulled during a restore: what the
#                          transmitter now holds
#   image-kept.png         a complete backup whose folder went meanwhile: the
#                          bytes are kept, the save dialog comes again
#   info.png               F1: the version and the folder of the copies
#   cable-menu.png         the window's menu: the cable test and the report
#   cable-question.png     the cable test asks for the bridge first
#   cable-passed.png       a good adapter: every byte back, the rate measured
#   cable-9600.png         an adapter that runs at 9600 instead of 4000
# Adapters are simulators on links (funkwart-demo); no real serial port is
# opened or listed.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh --test
cmake --preset release >/dev/null
cmake --build --preset release -j "$(nproc)" --target funkwart funkwart-sim funkwart-demo >/dev/null
out=${1:-docs/boxes}
mkdir -p "$out"

tmp=$(mktemp -d)
pids=()
cleanup() {
  local pid
  for pid in ${pids[@]+"${pids[@]}"}; do kill "$pid" 2>/dev/null || true; done
  for pid in ${pids[@]+"${pids[@]}"}; do wait "$pid" 2>/dev/null || true; done
  rm -rf "$tmp"
}
trap cleanup EXIT

Xvfb -displayfd 3 -screen 0 640x400x24 -nolisten tcp 3>"$tmp/display" >/dev/null 2>&1 &
pids+=($!)
for _ in $(seq 100); do
  [ -s "$tmp/display" ] && break
  sleep 0.1
done
export DISPLAY=:$(head -n 1 "$tmp/display")
# An empty configuration of its own: openbox complains of none in a box.
echo '<openbox_config xmlns="http://openbox.org/3.4/rc"/>' >"$tmp/rc.xml"
openbox --config-file "$tmp/rc.xml" >/dev/null 2>&1 &
pids+=($!)
for _ in $(seq 100); do
  xprop -root _NET_SUPPORTING_WM_CHECK 2>/dev/null | grep -q 'window id' && break
  sleep 0.1
done

# A simulator on a link; its pid goes to sim_pid. More arguments go to it;
# with a control file in $sim_input it reads its menu choices from there.
sim() {
  local link=$1
  shift
  build/release/tools/funkwart-sim --link "$link" "$@" <"${sim_input:-/dev/null}" >/dev/null 2>&1 &
  sim_pid=$!
  pids+=("$sim_pid")
  for _ in $(seq 100); do
    [ -L "$link" ] && return
    sleep 0.1
  done
  echo "the simulator on $link did not start" >&2
  exit 1
}

# The id of the window named $1 once it shows, in $found. A search fails
# when a window goes while it looks (a file dialog closing): it looks again.
find_window() {
  found=
  for _ in $(seq 100); do
    found=$(xdotool search --onlyvisible --name "$1" 2>/dev/null | head -n 1) || true
    [ -n "$found" ] && return
    sleep 0.2
  done
  echo "no window \"$1\" came" >&2
  exit 1
}

# The box named $1 that comes next, brought to the front.
box() {
  find_window "^$1\$"
  xdotool windowactivate --sync "$found"
}

# Starts a program of the folder $1 with the environment that follows; its
# pid goes to app_pid and its window's id to win.
start() {
  local dir=$1 program=$2
  shift 2
  env -u WAYLAND_DISPLAY QT_QPA_PLATFORM=xcb HOME="$dir" XDG_CONFIG_HOME="$dir/config" \
    XDG_DATA_HOME="$dir/data" FUNKWART_NO_PORT_LIST=1 "$@" "$dir/$program" >/dev/null 2>&1 &
  app_pid=$!
  pids+=("$app_pid")
  find_window '^Funkwart v'
  win=$found
}

stop() {
  kill "$app_pid" 2>/dev/null || true
  wait "$app_pid" 2>/dev/null || true
}

screen() {
  sleep 1  # frames and windows draw themselves after the map
  import -window root "$out/$1"
  echo "saved $out/$1"
}

fresh() {
  local dir="$tmp/$1"
  mkdir -p "$dir"
  cp "build/release/app/funkwart" "build/release/tools/funkwart-demo" "$dir/"
  echo "$dir"
}

# 1. COM1 missing at start: the box comes over the window.
dir=$(fresh start)
start "$dir" funkwart FUNKWART_COM1="$dir/no-such-device" FUNKWART_COM2="$dir/no-such-device-2"
find_window '^Error$'
screen start-failure.png
stop

# 2. A plain file as COM1.
dir=$(fresh file)
echo x >"$dir/not-a-port"
start "$dir" funkwart FUNKWART_COM1="$dir/not-a-port" FUNKWART_COM2="$dir/no-such-device-2"
find_window '^Error$'
screen file-as-port.png
stop

# 3. The chosen adapter pulled: its entry stays, marked in the closed list.
identity=usb-FTDI_FT232R_USB_UART_A10K3XYZ-if00-port0
label='ttyUSB0 – FT232R USB UART'
dir=$(fresh unplugged)
sim "$dir/com1"
com1_sim=$sim_pid
sim "$dir/usbA"
adapter_sim=$sim_pid
printf '00\n%s\n' "$identity" >"$dir/conf.ini"
start "$dir" funkwart-demo FUNKWART_COM1="$dir/com1" FUNKWART_COM2="$dir/no-such-device-2" \
  FUNKWART_DEMO_ADAPTERS="$dir/usbA|$label|$identity"
kill "$adapter_sim"
wait "$adapter_sim" 2>/dev/null || true
sleep 1  # the demo looks for links four times a second
xdotool windowactivate --sync "$win"
screen unplugged.png
# The list opened: every entry whole.
xdotool mousemove --window "$win" 213 126 click 1
screen unplugged-open.png
xdotool key Escape
stop
kill "$com1_sim" 2>/dev/null || true

# 4. The remembered adapter absent at start: the status names its label.
dir=$(fresh missing)
sim "$dir/com1"
printf '00\n%s\n' "$identity" >"$dir/conf.ini"
printf 'adapter-label=%s\t%s\n' "$identity" "$label" >"$dir/state.ini"
start "$dir" funkwart-demo FUNKWART_COM1="$dir/com1" FUNKWART_COM2="$dir/no-such-device-2" \
  FUNKWART_DEMO_ADAPTERS="$dir/usbA|$label|$identity"
xdotool windowactivate --sync "$win"
# Over the status line: its tooltip is the long form.
xdotool mousemove --window "$win" 10 10
sleep 0.3
xdotool mousemove --window "$win" 240 28
sleep 2
screen adapter-missing.png
stop

# 5. A backup into a folder that is not there: said before the transmitter.
dir=$(fresh target)
sim "$dir/com1"
start "$dir" funkwart FUNKWART_COM1="$dir/com1" FUNKWART_COM2="$dir/no-such-device-2"
xdotool windowactivate --sync "$win"
xdotool key Tab space  # "Daten empf."
sleep 2                # the save dialog, its name field focused
xdotool type --delay 20 "$dir/kein Ordner/Modell.m18"
xdotool key Return
find_window '^Speichern$'
screen target-refused.png
xdotool key Return  # the box
sleep 1
xdotool key Escape  # the dialog again
stop

# A restore of $dir/Modell.m18 to the simulator, by mouse: "Daten senden",
# the file's name, OK to "Sender in Empfangsmode setzen.".
restore() {
  xdotool windowactivate --sync "$win"
  xdotool mousemove --window "$win" 69 28 click 1  # "Daten senden"
  find_window '^Öffnen$'
  sleep 1  # its name field takes the focus once it is drawn
  xdotool type --delay 20 "$dir/Modell.m18"
  xdotool key Return
  box Information
  xdotool key Return
}

# 6.-8. The check after a restore: the offer, then what the transmitter sent
# back: the file itself, and the file with three bytes changed.
for shot in equal differs; do
  dir=$(fresh "check-$shot")
  perl -e 'print pack("C*", map { ($_ * 167 + 13) % 256 } 0 .. 257)' >"$dir/Modell.m18"
  perl -pe 'BEGIN { $/ = \1; $i = 0 } $_ = chr(ord($_) ^ 0x10) if $i == 0x20 || $i == 0x41 || $i == 0xC3; $i++' \
    "$dir/Modell.m18" >"$dir/answer.bin"
  [ "$shot" = equal ] && cp "$dir/Modell.m18" "$dir/answer.bin"
  mkfifo "$dir/control"
  exec 4<>"$dir/control"  # held open: the simulator never sees its input end
  sim_input=$dir/control sim "$dir/com1" --image "$dir/answer.bin"
  printf '00' >"$dir/conf.ini"  # COM1, MC18: one model is 258 bytes
  start "$dir" funkwart FUNKWART_COM1="$dir/com1" FUNKWART_COM2="$dir/no-such-device-2"
  restore
  sleep 1  # 258 bytes at 4000 baud, then the line drains
  box Information
  [ "$shot" = equal ] && screen check-question.png
  xdotool key Return  # OK: check it
  sleep 1
  printf '6\n\n' >&4  # the simulator sends its sixth entry, the answer
  sleep 2
  box Information
  screen "check-$shot.png"
  xdotool key Return
  stop
  kill "$sim_pid" 2>/dev/null || true
  exec 4>&-
done

# 9. The adapter pulled while a restore of 2050 bytes runs.
dir=$(fresh partly)
perl -e 'print pack("C*", map { ($_ * 167 + 13) % 256 } 0 .. 2049)' >"$dir/Modell.m18"
sim "$dir/com1"
printf '00' >"$dir/conf.ini"  # COM1, MC18: every model is 2050 bytes, 6 s of line
start "$dir" funkwart FUNKWART_COM1="$dir/com1" FUNKWART_COM2="$dir/no-such-device-2"
restore
sleep 2
kill "$sim_pid"
wait "$sim_pid" 2>/dev/null || true
box Information
screen partly-written.png
xdotool key Return
stop

# 10. A complete backup whose folder was removed while it ran.
dir=$(fresh kept)
mkdir "$dir/Sicherungen"
mkfifo "$dir/control"
exec 4<>"$dir/control"
sim_input=$dir/control sim "$dir/com1"
printf '00' >"$dir/conf.ini"  # COM1, MC18, one model: 258 bytes
start "$dir" funkwart FUNKWART_COM1="$dir/com1" FUNKWART_COM2="$dir/no-such-device-2"
xdotool windowactivate --sync "$win"
xdotool mousemove --window "$win" 69 61 click 1  # "Daten empf."
find_window '^Speichern unter$'
sleep 1
xdotool type --delay 20 "$dir/Sicherungen/Modell.m18"
xdotool key Return
box Information  # "OK drücken, und am Sender Übertragung beginnen."
xdotool key Return
rm -r "$dir/Sicherungen"
sleep 1  # what comes before the window listens is thrown away
printf '1\n\n' >&4  # the simulator sends one model
sleep 2
box Speichern
screen image-kept.png
xdotool key Return
find_window '^Speichern unter$'  # the dialog again, with the name
screen image-kept-dialog.png
xdotool key Escape
stop
kill "$sim_pid" 2>/dev/null || true
exec 4>&-

# 11. F1: the version, and where the copies of every backup are kept.
dir=$(fresh info)
start "$dir" funkwart FUNKWART_COM1="$dir/no-such-device" FUNKWART_COM2="$dir/no-such-device-2"
box Error
xdotool key Return
xdotool windowactivate --sync "$win"
xdotool key F1
box 'Info über Funkwart'
screen info.png
xdotool key Return
stop

# 12. The cable test from the window's menu, on a bridged cable whose adapter
# is good, then on one that silently runs at 9600.
for shot in passed 9600; do
  dir=$(fresh "cable-$shot")
  if [ "$shot" = passed ]; then
    sim "$dir/com1" --echo
  else
    sim "$dir/com1" --echo --echo-baud 9600
  fi
  printf '00' >"$dir/conf.ini"  # COM1, MC18: 4000 baud
  start "$dir" funkwart FUNKWART_COM1="$dir/com1" FUNKWART_COM2="$dir/no-such-device-2"
  xdotool windowactivate --sync "$win"
  xdotool mousemove --window "$win" 180 97 click 3  # the window's menu
  sleep 1
  [ "$shot" = passed ] && screen cable-menu.png
  xdotool key Down Return  # "Kabeltest…"
  box Information
  [ "$shot" = passed ] && screen cable-question.png
  xdotool key Return
  sleep 4  # 1024 bytes out and back at 4000 baud
  box Kabeltest
  screen "cable-$shot.png"
  xdotool key Return
  stop
  kill "$sim_pid" 2>/dev/null || true
done
