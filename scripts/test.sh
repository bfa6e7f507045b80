#!/usr/bin/env bash
# Builds and runs every test: debug (warnings as errors), release (with the
# tests on the kernel's real serial drivers in a virtual machine),
# AddressSanitizer + UBSan and ThreadSanitizer; the Windows builds, win64
# with its tests under wine64 (scripts/wine-run.sh) and win32 built and
# linked only; the Windows zip and installer, installed and uninstalled
# under wine (scripts/package-windows-check.sh); then the Debian package as
# installed (scripts/package-check.sh), made from the release build.
# Usage: scripts/test.sh [step ...]   (default: all of them; steps are
#        debug release asan tsan win64 win32 winpackage package)
#
# Two lanes run side by side. The build lane builds one step after the
# other with every core, at the lowest priority. As soon as a step is
# built its checks start in the check lane, which runs them at normal
# priority: most tests wait on a serial line at 4000 baud and barely use
# the processor, so the builds take what the tests leave. At most one
# check runs per four cores, each with its own share of them.
#
# Every step runs whatever failed before it. The run ends with a table:
# each step, passed or failed, its build and check minutes; the logs are in
# build/test-logs/<step>-build.log and -check.log, and a failed part's log
# is shown in full when it ends.
set -uo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh --test || {
  echo "scripts/setup.sh --test failed: nothing was built" >&2
  exit 1
}

all=(debug release asan tsan win64 win32 winpackage package)
steps=("$@")
[ ${#steps[@]} -eq 0 ] && steps=("${all[@]}")
for s in "${steps[@]}"; do
  [[ " ${all[*]} " == *" $s "* ]] || {
    echo "usage: scripts/test.sh [step ...]; steps: ${all[*]}" >&2
    exit 2
  }
done
wants() { [[ " ${steps[*]} " == *" $1 "* ]]; }

# Tests never touch a real serial port: COM1/COM2 point nowhere unless a
# test maps them to a pseudo-terminal of its own.
export FUNKWART_COM1=/nonexistent/funkwart-com1
export FUNKWART_COM2=/nonexistent/funkwart-com2
export QT_QPA_PLATFORM=offscreen

jobs=$(nproc)
slots=$((jobs / 4))
[ "$slots" -ge 1 ] || slots=1
# Each check's share of the cores; tests that mostly wait for the line
# would leave a core idle at exactly one per core.
check_jobs=$((jobs / slots + 2))

logs=$PWD/build/test-logs
rm -rf "$logs"
mkdir -p "$logs"

# The Debian package is made from the release build, which is configured
# with the flags Debian gives packaged programs (scripts/package.sh).
if wants release; then
  export FUNKWART_PACKAGE_BUILD=build/release
fi

# The Windows program: `file` names its kind (PE32 or PE32+); it is a
# window program (subsystem 2), so no console opens with it; its resources
# hold the version record (type 16) and the icon group (type 14), both
# German (0407), and the manifest (type 24, resource 1).
check_windows_exe() {
  local exe=$1 kind=$2 objdump=$3 headers resources
  if ! file -b "$exe" | grep -q "^$kind executable"; then
    echo "$exe: not a $kind executable: $(file -b "$exe")" >&2
    return 1
  fi
  headers=$("$objdump" -p "$exe")
  if ! grep -Eq '^Subsystem[[:space:]]+0+2[[:space:]]' <<<"$headers"; then
    echo "$exe: not a window program: $(grep '^Subsystem' <<<"$headers")" >&2
    return 1
  fi
  # objdump lists the resource tree by indentation: type, name, language.
  resources=$(sed -n '/The .rsrc Resource Directory section/,$p' <<<"$headers" |
    awk '/^[0-9a-f]+   Entry: ID:/ { type = $4 } /^[0-9a-f]+     Entry: ID:/ { name = $4 }
         /^[0-9a-f]+       Entry: ID:/ { print type, name, $4 }')
  for type in 0x000010 0x00000e; do
    if ! grep -Eq "^$type, 0x[0-9a-f]+, 0x000407," <<<"$resources"; then
      echo "$exe: no German resource of type $type (version record 0x10, icon group 0xe)" >&2
      return 1
    fi
  done
  if ! grep -q "^0x000018, 0x000001," <<<"$resources"; then
    echo "$exe: no application manifest (type 0x18, resource 1)" >&2
    return 1
  fi
  echo "$exe: $kind window program with version record, icon and manifest"
}

# The header flags and system versions every Windows executable must have.
# shellcheck source=scripts/windows-exe-checks.sh
. scripts/windows-exe-checks.sh

configure() {
  local preset=$1
  shift
  cmake --preset "$preset" "$@" >/dev/null
}

build_step() {
  case "$1" in
    release)
      local flags
      mapfile -t flags < <(scripts/deb-flags.sh)
      configure release "${flags[@]}" && cmake --build --preset release -j "$jobs"
      ;;
    debug | asan | tsan | win32)
      configure "$1" && cmake --build --preset "$1" -j "$jobs"
      ;;
    win64)
      # The serial tests wire COM1 to the transmitter simulator, a Linux
      # program: from the debug preset, nothing else of it.
      configure win64 && cmake --build --preset win64 -j "$jobs" &&
        configure debug && cmake --build --preset debug -j "$jobs" --target funkwart-sim
      ;;
    winpackage) scripts/package-windows.sh ;;
    package) scripts/package.sh ;;
  esac
}

check_step() {
  case "$1" in
    debug | release | asan | tsan)
      ctest --preset "$1" -j "$check_jobs"
      ;;
    win64)
      check_windows_exe build/win64/app/funkwart.exe PE32+ x86_64-w64-mingw32-objdump || return 1
      pe_hardening build/win64/app/funkwart.exe x86_64-w64-mingw32-objdump || return 1
      # wine only in its namespace, with its own prefix in the build folder.
      FUNKWART_HOST_SIM=$PWD/build/debug/tools/funkwart-sim \
        scripts/wine-run.sh build/win64 ctest --preset win64 -j "$check_jobs"
      ;;
    win32)
      # Built and linked, not run: 32-bit wine would bring some 90 packages.
      check_windows_exe build/win32/app/funkwart.exe PE32 i686-w64-mingw32-objdump &&
        pe_hardening build/win32/app/funkwart.exe i686-w64-mingw32-objdump
      ;;
    winpackage) scripts/package-windows-check.sh ;;
    package) scripts/package-check.sh ;;
  esac
}

# The check lane's slots: a check holds one of $slots folders while it runs
# (mkdir either makes it or finds it there, never both).
hold_slot() {
  local i
  while :; do
    for ((i = 0; i < slots; i++)); do
      if mkdir "$logs/.slot$i" 2>/dev/null; then
        slot=$logs/.slot$i
        return 0
      fi
    done
    sleep 1
  done
}

# Runs in the background: waits for a slot, checks, records the result.
run_check() {
  local step=$1 start rc slot
  hold_slot
  start=$(date +%s)
  echo "--- $step: checks started"
  check_step "$step" >"$logs/$step-check.log" 2>&1
  rc=$?
  rmdir "$slot"
  echo "$rc $(($(date +%s) - start))" >"$logs/$step.check"
  report "$step" check "$rc"
}

# Shows a part's end; a failed part's log in full, so that CI shows why.
report() {
  local step=$1 part=$2 rc=$3
  (
    flock 9
    if [ "$rc" -eq 0 ]; then
      echo "--- $step: $part passed"
    else
      echo "=== $step: $part FAILED (exit status $rc); its log:"
      cat "$logs/$step-$part.log"
      echo "=== end of $step $part log"
    fi
  ) 9>"$logs/.output"
}

# The builds and checks run in the background, where a shell without job
# control has them ignore Ctrl-C: an interrupted run ends them and what they
# started.
end_tree() {
  local child
  for child in $(pgrep -P "$1"); do end_tree "$child"; done
  kill -TERM "$1" 2>/dev/null
}
interrupted() {
  local pid
  trap - INT TERM
  for pid in ${building:-} ${pids[@]+"${pids[@]}"}; do end_tree "$pid"; done
  echo "scripts/test.sh: interrupted" >&2
  exit "$1"
}
trap 'interrupted 130' INT
trap 'interrupted 143' TERM

# Steps whose checks take longest are built first, so that those checks
# run beside the remaining builds.
order=(release tsan asan debug win64 winpackage package win32)
run_start=$(date +%s)
pids=()
for step in "${order[@]}"; do
  wants "$step" || continue
  echo "--- $step: build started"
  start=$(date +%s)
  # In the background too, so that a signal reaches the trap at once.
  (
    renice -n 19 -p "$BASHPID" >/dev/null
    build_step "$step"
  ) >"$logs/$step-build.log" 2>&1 &
  building=$!
  wait "$building"
  rc=$?
  building=
  echo "$rc $(($(date +%s) - start))" >"$logs/$step.build"
  report "$step" build "$rc"
  if [ "$rc" -eq 0 ]; then
    run_check "$step" &
    pids+=($!)
  fi
done
for pid in ${pids[@]+"${pids[@]}"}; do wait "$pid"; done
minutes() { awk -v s="$1" 'BEGIN { printf "%.1f", s / 60 }'; }
run_minutes=$(minutes $(($(date +%s) - run_start)))

# The table: each step in the order given, passed or failed, and minutes.
failed=()
echo
printf '%-12s %-24s %8s %8s\n' step result build check
for step in "${steps[@]}"; do
  read -r brc bsec <"$logs/$step.build"
  result=passed
  csec=
  if [ "$brc" -ne 0 ]; then
    result="FAILED (build)"
  elif [ -f "$logs/$step.check" ]; then
    read -r crc csec <"$logs/$step.check"
    [ "$crc" -eq 0 ] || result="FAILED (check)"
  else
    result="FAILED (no check)"
  fi
  [ "$result" = passed ] || failed+=("$step")
  printf '%-12s %-24s %8s %8s\n' "$step" "$result" "$(minutes "$bsec")" \
    "$([ -n "$csec" ] && minutes "$csec" || echo -)"
done
printf '%-12s %-24s %8s\n' all "" "$run_minutes"
echo "minutes; the two lanes overlap, so the steps add up to more than 'all'."

if [ ${#failed[@]} -ne 0 ]; then
  echo "FAILED: ${failed[*]}"
  exit 1
fi
echo "All passed: ${steps[*]}"
