# Driving funkwart.exe under wine as a user does: clicks where the probe
# finds a button, keys into wine's file dialogs and boxes, the status line
# read back. Sourced by the scripts that run the program (win32-transfer.sh,
# win32-session-end.sh); they set, before calling anything here:
#   wine_exec  scripts/wine-exec.sh      probe  window_probe_win32.exe
#   out        where a failure's picture goes
#   dir        the run's scratch folder (sim.log, program.log, probe.log)
#   prog       the program's folder      step   what the run is doing
#   main       the main window's X id    title  its caption
#   program    the program's pid, empty while none runs
# shellcheck shell=bash

# Control identifiers of the main dialog.
readonly IDC_RECEIVE=1000 IDC_SEND=1001 IDC_STATUS=1007 IDC_TYPE=1018

fail() {
  echo "FAILED at \"$step\": $*"
  local shot=$out/$(basename "$0" .sh)-failure.png
  if import -window root "$shot" 2>/dev/null || xwd -root -silent -out "${shot%.png}.xwd" 2>/dev/null; then
    [ -f "$shot" ] || shot=${shot%.png}.xwd
    echo "screen at the failure: $shot"
  fi
  if [ -n "$main" ]; then echo "status line: \"$(status_text || true)\""; fi
  echo "--- simulator ---"
  cat "$dir/sim.log" 2>/dev/null || true
  echo "--- program ---"
  cat "$dir/program.log" 2>/dev/null || true
  echo "--- program folder ---"
  ls -la "$prog"
  exit 1
}

probe() {
  FUNKWART_WINE_TIMEOUT=15 "$wine_exec" "$probe" "$1" "$title" "$2" 2>>"$dir/probe.log"
}
status_text() {
  probe text "$IDC_STATUS"
}

# Waits until the status line shows $1, for at most $2 seconds.
wait_status() {
  local end=$((SECONDS + $2)) text=
  while ((SECONDS <= end)); do
    text=$(status_text) || text="(not readable)"
    [ "$text" = "$1" ] && return 0
    sleep 0.2
  done
  fail "the status line shows \"$text\", not \"$1\", after $2 s"
}

visible() {
  xdotool search --onlyvisible --name "$1" 2>/dev/null || true
}

# Prints the id of a visible window other than the main one whose name
# matches $1, waiting at most $2 seconds.
wait_window() {
  local end=$((SECONDS + $2)) id
  while ((SECONDS <= end)); do
    for id in $(visible "$1"); do
      if [ "$id" != "$main" ]; then
        echo "$id"
        return 0
      fi
    done
    sleep 0.1
  done
  return 1
}

# Waits until window $1 is no longer shown, for at most $2 seconds.
wait_gone() {
  local end=$((SECONDS + $2))
  while ((SECONDS <= end)); do
    visible . | grep -qx "$1" || return 0
    sleep 0.1
  done
  return 1
}

# A click in the middle of a control of the main window.
click() {
  local xy x y
  xy=$(probe center "$1") || fail "control $1 not found in \"$title\""
  read -r x y <<<"$xy"
  xdotool windowfocus --sync "$main" mousemove --sync "$x" "$y" click 1
}

# Answers a box of the program with its default button (OK), which must
# be the next window to appear.
confirm_box() {
  local box
  box=$(wait_window '^Information$' "$1") || fail "no box \"Information\" within $1 s"
  xdotool windowfocus --sync "$box" key Return
  wait_gone "$box" 10 || fail "the box did not go with Enter"
}

# Types a full path into the file dialog that must appear next, and Enter.
answer_file_dialog() {
  local dialog
  dialog=$(wait_window . 20) || fail "no file dialog within 20 s"
  echo "file dialog: \"$(xdotool getwindowname "$dialog")\""
  # The name field has the focus; what it proposes is replaced.
  xdotool windowfocus --sync "$dialog" key --delay 20 End shift+Home BackSpace \
    type --delay 10 "$1"
  xdotool windowfocus --sync "$dialog" key Return
  wait_gone "$dialog" 10 || fail "the file dialog did not take \"$1\""
}

# Starts the program in $prog with its output in $dir/program.log; sets
# program, main and title.
start_program() {
  FUNKWART_WINE_TIMEOUT=${1:-150} "$wine_exec" "$prog/funkwart.exe" >"$dir/program.log" 2>&1 &
  program=$!
  step="window"
  main=$(timeout 30 xdotool search --sync --onlyvisible --name '^Funkwart' | head -n 1) || true
  [ -n "$main" ] || fail "no window \"Funkwart …\" within 30 s"
  title=$(xdotool getwindowname "$main")
}

# The end of a run, at the script's exit: the program and the simulator
# ended (stop_sim of win32-needs.sh), the scratch folder gone.
end_run() {
  [ -z "$program" ] || kill "$program" 2>/dev/null || true
  stop_sim
  [ -z "$program" ] || wait "$program" 2>/dev/null || true
  rm -rf "$dir"
}

# Points COM1 at a new simulator; its menu waits on descriptor 3, which the
# caller holds open. Sets simpid.
start_simulator() {
  "$sim" --link "$link" "$@" <&3 >"$dir/sim.log" 2>&1 &
  simpid=$!
  for _ in $(seq 100); do
    case $(readlink "$link") in /dev/pts/*) break ;; esac
    sleep 0.05
  done
  case $(readlink "$link") in /dev/pts/*) ;; *) fail "the simulator made no pseudo-terminal" ;; esac
}
