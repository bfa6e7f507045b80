#!/usr/bin/env bash
# Runs a command with wine64 ready for it, in a private mount namespace whose
# /dev holds only null, zero, full, random, urandom, ptmx, pts and shm: no
# serial device and no console. Wine maps every /dev/ttyS* it finds to a COM
# port at each start, and on these machines /dev/ttyS0 is the kernel's
# console; the namespace is what keeps a Windows program off it.
#   scripts/wine-run.sh BUILD_DIR COMMAND [ARG...]
# The prefix lives in BUILD_DIR/wine-prefix, wine's own output goes to
# BUILD_DIR/wine.log. Executables run through scripts/wine-exec.sh, which
# refuses to start wine anywhere else. Where Xvfb is installed, the command
# runs with DISPLAY on a private Xvfb that ends with it.
set -euo pipefail

die() {
  echo "wine-run.sh: $*" >&2
  exit 1
}

if [ "${1:-}" != --inside ]; then
  [ $# -ge 2 ] || die "usage: scripts/wine-run.sh BUILD_DIR COMMAND [ARG...]"
  build=$(cd "$1" && pwd)
  shift
  own=()
  [ "$(id -u)" -eq 0 ] || own=(--map-root-user)
  exec unshare "${own[@]}" --mount --propagation private -- \
    "$0" --inside "$(readlink /proc/self/ns/mnt)" "$build" "$@"
fi
shift
host_ns=$1
build=$2
shift 2
# Never change the host's /dev: this part runs only in a namespace of its own.
[ "$(readlink /proc/self/ns/mnt)" != "$host_ns" ] || die "not in a mount namespace of its own"

dev=$(mktemp -d "${TMPDIR:-/tmp}/funkwart-dev.XXXXXX")
mount -t tmpfs -o mode=755,nosuid,size=64k funkwart-dev "$dev"
for node in null zero full random urandom; do
  touch "$dev/$node"
  mount --bind "/dev/$node" "$dev/$node"
done
for dir in pts shm; do
  mkdir "$dev/$dir"
  mount --bind "/dev/$dir" "$dev/$dir"
done
# New pseudo-terminals (the simulator's) come from the pts instance itself:
# the host's ptmx node looks for its instance beside it, which a bound copy
# in another folder does not have.
ln -s pts/ptmx "$dev/ptmx"
# Links into the process's own descriptors, no devices: shells use them.
ln -s /proc/self/fd "$dev/fd"
ln -s /proc/self/fd/0 "$dev/stdin"
ln -s /proc/self/fd/1 "$dev/stdout"
ln -s /proc/self/fd/2 "$dev/stderr"
mount --move "$dev" /dev
rmdir "$dev"

for d in /dev/ttyS0 /dev/console; do
  [ ! -e "$d" ] || die "$d is visible; wine is not started"
done
if compgen -G '/dev/ttyS*' >/dev/null || compgen -G '/dev/ttyUSB*' >/dev/null; then
  die "a serial device is visible; wine is not started"
fi

winedir=/usr/lib/wine
export FUNKWART_WINE64=$winedir/wine64
[ -x "$FUNKWART_WINE64" ] || FUNKWART_WINE64=$(command -v wine64) ||
  die "wine64 is missing (scripts/setup.sh --windows installs it)"
wineserver=$winedir/wineserver
[ -x "$wineserver" ] || wineserver=$(command -v wineserver)

export WINEPREFIX=$build/wine-prefix
export WINEARCH=win64
export WINEDEBUG=-all
export WINEDLLOVERRIDES="mscoree,mshtml="  # no prompts for Mono and Gecko
export FUNKWART_WINE_NAMESPACE=ready
unset DISPLAY WAYLAND_DISPLAY

# Wine's background processes keep the output of whatever starts the prefix
# open: started here, with their output in the log, they cannot hold the
# command's output open after it ends.
log=$build/wine.log
: >"$log"
xvfb_pid=
stop() {
  "$wineserver" -k >>"$log" 2>&1 || true
  if [ -n "$xvfb_pid" ]; then
    kill "$xvfb_pid" 2>/dev/null || true
    wait "$xvfb_pid" 2>/dev/null || true
  fi
}
trap stop EXIT

# Windows of the programs under test go to an X server of our own (the
# window tests need one), never to the desktop of whoever runs this. Started
# before wine, whose desktop process keeps the display it started with.
if command -v Xvfb >/dev/null; then
  displayfile=$build/wine-display
  : >"$displayfile"
  Xvfb -displayfd 3 -screen 0 1024x768x24 -nolisten tcp 3>"$displayfile" >>"$log" 2>&1 &
  xvfb_pid=$!
  for _ in $(seq 100); do
    [ -s "$displayfile" ] && break
    kill -0 "$xvfb_pid" 2>/dev/null || break
    sleep 0.05
  done
  [ -s "$displayfile" ] || die "Xvfb did not start (see $log)"
  DISPLAY=:$(head -n 1 "$displayfile")
  export DISPLAY
fi
mkdir -p "$WINEPREFIX"
"$wineserver" -p >>"$log" 2>&1
# The first start makes the prefix (some seconds); later ones are quick.
timeout -k 10 300 "$FUNKWART_WINE64" cmd /c exit >>"$log" 2>&1 ||
  die "wine did not start (see $log)"

# Without a window manager (the private Xvfb has none) wine waits up to two
# seconds for one whenever a window it leaves to the manager hides. Windows
# that wine draws whole, title bar included, as Windows does, need none.
x11='HKCU\Software\Wine\X11 Driver'
if ! timeout -k 5 60 "$FUNKWART_WINE64" reg query "$x11" /v Managed 2>>"$log" |
  grep -q 'REG_SZ[[:space:]]*N'; then
  timeout -k 5 60 "$FUNKWART_WINE64" reg add "$x11" /v Managed /t REG_SZ /d N /f >>"$log" 2>&1 ||
    die "wine's window setting not made (see $log)"
fi

# COM1 is a link in the build folder that a test points at a pseudo-terminal
# of its own (tests/platform/win32-sim.sh); between tests it points nowhere.
# Wine reads its port mapping when a session starts, so a new mapping costs
# one more start.
export FUNKWART_WINE_COM1=$build/wine-com1
[ -L "$FUNKWART_WINE_COM1" ] || ln -sfn /nonexistent/funkwart-com1 "$FUNKWART_WINE_COM1"
ports='HKLM\Software\Wine\Ports'
if ! timeout -k 5 60 "$FUNKWART_WINE64" reg query "$ports" /v COM1 2>>"$log" |
  grep -qF "$FUNKWART_WINE_COM1"; then
  timeout -k 5 60 "$FUNKWART_WINE64" reg add "$ports" /v COM1 /t REG_SZ \
    /d "$FUNKWART_WINE_COM1" /f >>"$log" 2>&1 || die "COM1 not mapped (see $log)"
  "$wineserver" -k >>"$log" 2>&1 || true
  "$wineserver" -w >>"$log" 2>&1 || true
  "$wineserver" -p >>"$log" 2>&1
  timeout -k 10 300 "$FUNKWART_WINE64" cmd /c exit >>"$log" 2>&1 ||
    die "wine did not start again (see $log)"
fi

"$@"
