#!/usr/bin/env bash
# Renders the real window under Xvfb and saves docs/screenshot.png.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh --test
cmake --preset release >/dev/null
cmake --build --preset release -j "$(nproc)" --target funkwart >/dev/null
out=${1:-docs/screenshot.png}
mkdir -p "$(dirname "$out")"
# The port points nowhere real: the window shows its "cannot open" box,
# which we dismiss before taking the picture.
export FUNKWART_COM1=/nonexistent/funkwart-com1 FUNKWART_COM2=/nonexistent/funkwart-com2
tmp=$(mktemp -d)
cp build/release/app/funkwart "$tmp/"
xvfb-run -a -s "-screen 0 640x400x24" bash -c '
  "$1/funkwart" & pid=$!
  for i in $(seq 1 50); do
    xdotool search --name "^Error$" >/dev/null 2>&1 && break; sleep 0.1
  done
  while id=$(xdotool search --name "^Error$" 2>/dev/null | head -1) && [ -n "$id" ]; do
    xdotool windowfocus --sync "$id" key Return; sleep 0.3
  done
  for i in $(seq 1 50); do
    xdotool search --name "Funkwart v1.4" >/dev/null 2>&1 && break; sleep 0.1
  done
  sleep 0.5
  id=$(xdotool search --name "Funkwart v1.4" | head -1)
  import -window "$id" "$2"
  kill $pid
' _ "$tmp" "$out"
rm -rf "$tmp"
echo "saved $out"
