#!/usr/bin/env bash
# Builds Funkwart (release) and starts it.
#   scripts/run.sh          the real thing: COM1/COM2 as FUNKWART_COM1/2 say
#   scripts/run.sh --demo   with a simulated transmitter on COM1, driven
#                           from this terminal
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
cmake --preset release >/dev/null
cmake --build --preset release -j "$(nproc)" --target funkwart funkwart-sim

if [ "${1:-}" = "--demo" ]; then
  shift
  demo=${XDG_RUNTIME_DIR:-/tmp}/funkwart-demo-$$
  mkdir -p "$demo/empfangen"
  trap 'rm -rf "$demo"' EXIT
  echo "Demo: COM1 is a simulated transmitter; restores are saved in $demo/empfangen"
  build/release/tools/funkwart-sim --link "$demo/com1" --save-dir "$demo/empfangen" "$@" \
    --exec build/release/app/funkwart
  exit $?
fi
exec build/release/app/funkwart "$@"
