#!/usr/bin/env bash
# Renders the real window under Xvfb and a small window manager (openbox),
# title bar and frame included, and saves docs/screenshot.png.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh --test
cmake --preset release >/dev/null
cmake --build --preset release -j "$(nproc)" --target funkwart funkwart-sim >/dev/null
out=${1:-docs/screenshot.png}
mkdir -p "$(dirname "$out")"

tmp=$(mktemp -d)
pids=()
cleanup() {
  local pid
  for pid in ${pids[@]+"${pids[@]}"}; do kill "$pid" 2>/dev/null || true; done
  for pid in ${pids[@]+"${pids[@]}"}; do wait "$pid" 2>/dev/null || true; done
  rm -rf "$tmp"
}
trap cleanup EXIT

# A copy of the program with settings of its own, on two simulated
# transmitters: the window as it looks with a transmitter attached, and no
# real serial port opened or listed.
cp build/release/app/funkwart "$tmp/"
for com in com1 com2; do
  build/release/tools/funkwart-sim --link "$tmp/$com" </dev/null >/dev/null 2>&1 &
  pids+=($!)
done
Xvfb -displayfd 3 -screen 0 640x400x24 -nolisten tcp 3>"$tmp/display" >/dev/null 2>&1 &
pids+=($!)
for _ in $(seq 100); do
  [ -L "$tmp/com1" ] && [ -L "$tmp/com2" ] && [ -s "$tmp/display" ] && break
  sleep 0.1
done
export DISPLAY=:$(head -n 1 "$tmp/display")

openbox --config-file /dev/null >/dev/null 2>&1 &
pids+=($!)
# The window manager is there once it names itself on the root window.
for _ in $(seq 100); do
  xprop -root _NET_SUPPORTING_WM_CHECK 2>/dev/null | grep -q 'window id' && break
  sleep 0.1
done

env -u WAYLAND_DISPLAY QT_QPA_PLATFORM=xcb HOME="$tmp" XDG_CONFIG_HOME="$tmp/config" \
  FUNKWART_COM1="$tmp/com1" FUNKWART_COM2="$tmp/com2" FUNKWART_NO_PORT_LIST=1 \
  "$tmp/funkwart" >/dev/null 2>&1 &
pids+=($!)
id=$(timeout 20 xdotool search --sync --onlyvisible --name '^Funkwart v' | head -n 1)
xdotool windowactivate --sync "$id"
sleep 1  # the frame and the window draw themselves after the map
import -frame -window "$id" "$out"
echo "saved $out"
