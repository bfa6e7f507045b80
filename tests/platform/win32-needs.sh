# Sourced by the Windows test scripts that talk to the transmitter
# simulator: the check that it is there, and its start and end for each run.
# A run without it is no run of these tests: a skip would let
# ctest end on "100% tests passed" with every test on the line left out, so
# a missing simulator, COM1 link or X server fails the test and says how the
# tests are meant to be run.
#   needs_simulator SCRIPT_NAME [display]
needs_simulator() {
  local name=$1 what=()
  [ -n "${FUNKWART_HOST_SIM:-}" ] && [ -x "${FUNKWART_HOST_SIM:-}" ] ||
    what+=("the host simulator (FUNKWART_HOST_SIM='${FUNKWART_HOST_SIM:-}')")
  [ -n "${FUNKWART_WINE_COM1:-}" ] || what+=("the COM1 link of scripts/wine-run.sh")
  [ "${2:-}" != display ] || [ -n "${DISPLAY:-}" ] ||
    what+=("the X server of scripts/wine-run.sh (Xvfb: scripts/setup.sh --windows installs it)")
  [ ${#what[@]} -eq 0 ] && return 0
  echo "FAILED: $name needs ${what[*]}. Run the tests as scripts/test.sh win64 does:"
  echo "  cmake --preset debug && cmake --build --preset debug --target funkwart-sim"
  echo "  FUNKWART_HOST_SIM=\$PWD/build/debug/tools/funkwart-sim scripts/wine-run.sh build/win64 ctest --preset win64"
  exit 1
}

# The simulator of the current run: the script starts it in the background
# with the options it needs, sets simpid, and calls await_sim. stop_sim ends
# it, closes the control pipe a script may hold open on descriptor 3, and
# points COM1 nowhere again.
simpid=
stop_sim() {
  if [ -n "$simpid" ]; then
    kill "$simpid" 2>/dev/null || true
    wait "$simpid" 2>/dev/null || true
    simpid=
  fi
  exec 3>&- || true
  ln -sfn /nonexistent/funkwart-com1 "$FUNKWART_WINE_COM1"
}

# Waits until COM1's link points at the simulator's pseudo-terminal; fails
# with the simulator's log when it does not.
#   await_sim SCRIPT_NAME LOG
await_sim() {
  for _ in $(seq 100); do
    case $(readlink "$FUNKWART_WINE_COM1") in /dev/pts/*) return 0 ;; esac
    sleep 0.05
  done
  echo "$1: the simulator made no pseudo-terminal"
  cat "$2"
  exit 1
}
