#!/usr/bin/env bash
# Runs one Windows executable under wine64 within a time bound: the win64
# build's CMAKE_CROSSCOMPILING_EMULATOR, used by ctest and by the discovery
# of the tests. Only inside scripts/wine-run.sh, whose namespace hides every
# serial device and the console.
set -euo pipefail
if [ "${FUNKWART_WINE_NAMESPACE:-}" != ready ] || [ -e /dev/ttyS0 ] || [ -e /dev/console ]; then
  echo "wine-exec.sh: not inside scripts/wine-run.sh; wine is not started" >&2
  exit 1
fi
exec timeout -k 5 "${FUNKWART_WINE_TIMEOUT:-110}" "$FUNKWART_WINE64" "$@"
