#!/usr/bin/env bash
# Renders the Windows program's window under wine: on the private Xvfb of
# scripts/wine-run.sh, where wine draws the whole window, title bar included,
# as Windows does; COM1 on a simulated transmitter and settings of its own.
# Saves it as a PNG.
#   scripts/screenshot-wine.sh [OUT.png]   (default build/win64/screenshot.png)
set -euo pipefail
cd "$(dirname "$0")/.."

if [ "${1:-}" != --inside ]; then
  scripts/setup.sh --test
  cmake --preset win64 >/dev/null
  cmake --build --preset win64 -j 2 --target funkwart >/dev/null
  cmake --preset debug >/dev/null
  cmake --build --preset debug -j 2 --target funkwart-sim >/dev/null
  out=$(realpath -m "${1:-build/win64/screenshot.png}")
  mkdir -p "$(dirname "$out")"
  exec scripts/wine-run.sh build/win64 "$0" --inside "$out"
fi

# From here on inside scripts/wine-run.sh: DISPLAY is its Xvfb, COM1 its link.
out=$2
tmp=$(mktemp -d)
pids=()
cleanup() {
  local pid
  for pid in ${pids[@]+"${pids[@]}"}; do kill "$pid" 2>/dev/null || true; done
  for pid in ${pids[@]+"${pids[@]}"}; do wait "$pid" 2>/dev/null || true; done
  ln -sfn /nonexistent/funkwart-com1 "$FUNKWART_WINE_COM1"
  rm -rf "$tmp"
}
trap cleanup EXIT

# A copy of the program, so that its conf.ini is written beside the copy.
cp build/win64/app/funkwart.exe "$tmp/"
build/debug/tools/funkwart-sim --link "$FUNKWART_WINE_COM1" </dev/null >"$tmp/sim.log" 2>&1 &
pids+=($!)
for _ in $(seq 100); do
  case $(readlink "$FUNKWART_WINE_COM1") in /dev/pts/*) break ;; esac
  sleep 0.05
done

scripts/wine-exec.sh "$tmp/funkwart.exe" >/dev/null 2>&1 &
program=$!
pids+=($program)
id=$(timeout 60 xdotool search --sync --onlyvisible --name '^Funkwart v' | head -n 1)
sleep 2 # the window draws itself after the map
import -window "$id" "$out"
echo "saved $out"

# Ended as a user ends it; the settings it wrote show that it ended well.
xdotool windowfocus "$id" key Escape
for _ in $(seq 100); do
  kill -0 "$program" 2>/dev/null || break
  sleep 0.1
done
if [ -f "$tmp/conf.ini" ]; then
  echo "conf.ini: $(tr -d '\r\n' <"$tmp/conf.ini")"
else
  echo "no conf.ini beside the program" >&2
fi
