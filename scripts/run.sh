#!/usr/bin/env bash
# Builds Funkwart (release) and starts it.
#   scripts/run.sh          the real thing: COM1/COM2 as FUNKWART_COM1/2 say
#   scripts/run.sh --demo   COM1 and COM2 on simulated transmitters; COM1's
#                           is driven from this terminal, COM2's only takes
#                           restores. What they receive is kept afterwards.
# The demo talks to its user in German, as the program and the simulator do.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
cmake --preset release >/dev/null
cmake --build --preset release -j "$(nproc)" --target funkwart funkwart-sim

if [ "${1:-}" != "--demo" ]; then
  exec build/release/app/funkwart "$@"
fi
shift
sim=build/release/tools/funkwart-sim
# The links live only as long as the demo; the restores stay.
links=$(mktemp -d "${XDG_RUNTIME_DIR:-/tmp}/funkwart-demo.XXXXXX")
received=$(mktemp -d "${TMPDIR:-/tmp}/funkwart-demo-empfangen.XXXXXX")
com2=""
finish() {
  if [ -n "$com2" ]; then
    kill "$com2" 2>/dev/null || true
    wait "$com2" 2>/dev/null || true
  fi
  rm -rf "$links"
  echo
  if [ -n "$(ls -A "$received")" ]; then
    echo "Empfangene Daten liegen in $received:"
    (cd "$received" && find . -type f | sed 's|^\./|  |' | LC_ALL=C sort)
  else
    echo "Es wurden keine Daten empfangen; der Ordner $received ist leer."
  fi
}
trap finish EXIT

# COM2's transmitter listens without a terminal; its lines go here marked.
"$sim" --link "$links/com2" --save-dir "$received/COM2" </dev/null \
  > >(sed -u 's/^/COM2: /') 2>&1 &
com2=$!
for _ in $(seq 50); do
  [ -L "$links/com2" ] && break
  sleep 0.1
done
[ -L "$links/com2" ] || { echo "Fehler: der Sender an COM2 ist nicht bereit." >&2; exit 1; }

echo "Demo: COM1 und COM2 sind simulierte Sender."
echo "  COM1 bedienen Sie in diesem Terminal (Daten empf. und Daten senden)."
echo "  COM2 nimmt nur Daten an (Daten senden)."
echo "Empfangene Daten kommen nach $received."
status=0
FUNKWART_COM2="$links/com2" "$sim" --link "$links/com1" --save-dir "$received/COM1" "$@" \
  --exec build/release/app/funkwart || status=$?
exit "$status"
