#!/usr/bin/env bash
# funkwart-cli.exe cable-test under wine with COM1 on the simulator as the
# bridged cable: a good adapter passes with its rate measured, one that runs
# at 9600 and one at 3600 instead of 4000 are named as rate faults, and a
# cable without its bridge is named as one that gives nothing back.
#   tests/platform/win32-cable.sh FUNKWART_CLI_EXE
# Only inside scripts/wine-run.sh; without a host simulator
# (FUNKWART_HOST_SIM) it fails and says how to run it.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
exec_wine=$here/../../scripts/wine-exec.sh
exe=$1
# shellcheck source=tests/platform/win32-needs.sh
. "$here/win32-needs.sh"
needs_simulator win32-cable.sh
sim=$FUNKWART_HOST_SIM
link=$FUNKWART_WINE_COM1

dir=$(mktemp -d "${TMPDIR:-/tmp}/funkwart-wcable.XXXXXX")
trap 'stop_sim; rm -rf "$dir"' EXIT

# A cable on a pseudo-terminal of its own for each run: wine sets a
# pseudo-terminal's line up only once. The echo keeps the rate it is given,
# whatever wine set on the line.
start_sim() {
  "$sim" --link "$link" "$@" </dev/null >"$dir/sim.log" 2>&1 &
  simpid=$!
  await_sim win32-cable.sh "$dir/sim.log"
}

fail() {
  echo "FAILED: $*"
  echo "--- standard error"; cat "$dir/err" 2>/dev/null || true
  echo "--- simulator"; cat "$dir/sim.log" 2>/dev/null || true
  exit 1
}

cp "$exe" "$dir/funkwart-cli.exe"
cd "$dir"
export LC_ALL=C.UTF-8

# The rate in the figures line: "Takt gemessen 4003, ..."
measured() { sed -n 's/.*Takt gemessen \([0-9]*\),.*/\1/p' err; }
# Within 3 % of what the simulator kept.
near() { [ -n "$1" ] && [ $(($1 * 100)) -ge $(($2 * 97)) ] && [ $(($1 * 100)) -le $(($2 * 103)) ]; }

# One run a line: what it plays, the echo's rate (none: no bridge), the
# exit status, how the last line begins ("_" for a space), the rate measured.
while read -r what echo status last rate; do
  last=${last//_/ }
  opts=()
  [ "$echo" = none ] || opts=(--echo-baud "$echo")
  start_sim "${opts[@]}"
  rc=0
  FUNKWART_WINE_TIMEOUT=60 "$exec_wine" "$dir/funkwart-cli.exe" cable-test --type MC18 \
    >"$dir/out.raw" 2>"$dir/err.raw" || rc=$?
  tr -d '\r' <"$dir/err.raw" >"$dir/err"
  [ "$rc" -eq "$status" ] || fail "$what: status $rc, not $status"
  case $(tail -n 1 err) in "$last"*) ;; *) fail "$what: the last line" ;; esac
  grep -q '^Kabeltest für MC18 an COM1: 1024 Bytes mit 4000 Baud' err || fail "$what: the first line"
  if [ "$rate" != - ]; then
    near "$(measured)" "$rate" || fail "$what: measured $(measured) baud, not about $rate"
  fi
  [ ! -s "$dir/out.raw" ] || fail "$what: standard output is not empty"
  echo "$what: $(grep "Bytes gesendet" err)"
  stop_sim
done <<'EOF'
good 4000 0 Kabel_in_Ordnung: 4000
at-9600 9600 1 Takt_ 9600
at-3600 3600 1 Takt_ 3600
no-bridge none 1 Kabeltest:_nichts_kam_zurück. -
EOF
echo "win32-cable.sh: the cable test passed under wine"
