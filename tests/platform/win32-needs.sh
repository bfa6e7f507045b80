# Sourced by the Windows test scripts that talk to the transmitter
# simulator. A run without it is no run of these tests: a skip would let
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
