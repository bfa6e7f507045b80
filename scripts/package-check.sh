#!/usr/bin/env bash
# The Debian package as a user gets it. Builds it with scripts/package.sh,
# runs Debian's validators on it, unpacks it into a scratch root and starts
# the installed program from there under an X server of its own, with COM1
# and COM2 on simulated transmitters: the window must come up, a change of
# transmitter type must land in $XDG_CONFIG_HOME/funkwart/conf.ini (never
# beside the program) and come back at the next start; a backup on its
# command line must also be kept in the scratch HOME's ~/.local/share/funkwart.
#
# Nothing on the system changes: the program sees the scratch root's
# /usr/bin as /usr/bin through a mount namespace of its own, so it runs from
# the very folder the package installs it to, as whoever runs this script
# (root on CI, which must not make it write beside itself either).
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh --test

# The one warning accepted from the AppStream validator: the component is
# called "funkwart" like its desktop entry, not by a reverse domain name,
# as the project has no domain of its own.
appstream_accepted=(cid-desktopapp-is-not-rdns)

expected_files="./usr/bin/funkwart
./usr/share/applications/funkwart.desktop
./usr/share/doc/funkwart/changelog.gz
./usr/share/doc/funkwart/copyright
./usr/share/icons/hicolor/128x128/apps/funkwart.png
./usr/share/icons/hicolor/16x16/apps/funkwart.png
./usr/share/icons/hicolor/256x256/apps/funkwart.png
./usr/share/icons/hicolor/32x32/apps/funkwart.png
./usr/share/icons/hicolor/48x48/apps/funkwart.png
./usr/share/icons/hicolor/64x64/apps/funkwart.png
./usr/share/icons/hicolor/scalable/apps/funkwart.svg
./usr/share/man/man1/funkwart.1.gz
./usr/share/metainfo/funkwart.metainfo.xml"

work=$(mktemp -d "${TMPDIR:-/tmp}/funkwart-package-check.XXXXXX")
pids=()

alive() {
  local state
  state=$(ps -o stat= -p "$1" 2>/dev/null) && [[ $state != Z* ]]
}

stop() {
  local pid=$1 i
  kill -TERM "$pid" 2>/dev/null || true
  for i in $(seq 50); do
    alive "$pid" || break
    sleep 0.1
  done
  kill -KILL "$pid" 2>/dev/null || true
  wait "$pid" 2>/dev/null || true
}

cleanup() {
  local pid
  for pid in ${pids[@]+"${pids[@]}"}; do stop "$pid"; done
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM HUP

# shellcheck source=scripts/check-lib.sh
. scripts/check-lib.sh

# --- the package ------------------------------------------------------------

echo "=== building the package"
deb=$(scripts/package.sh 2>"$work/package.log" | tail -n 1) || {
  tail -n 30 "$work/package.log"
  echo "package-check: the package did not build"
  exit 1
}
echo "package: $deb"
version=$(dpkg-deb -f "$deb" Version)
arch=$(dpkg-deb -f "$deb" Architecture)
root=$work/root
dpkg-deb -x "$deb" "$root"
ctl=$work/control
dpkg-deb -e "$deb" "$ctl"
zcat "$root/usr/share/doc/funkwart/changelog.gz" >"$work/changelog"

name_and_version() {
  [ "$(dpkg-deb -f "$deb" Package)" = funkwart ] &&
    [ "$(basename "$deb")" = "funkwart_${version}_${arch}.deb" ] &&
    [ "$version" = "$(dpkg-parsechangelog -l "$work/changelog" -S Version)" ] &&
    grep -q "<release version=\"$version\"" "$root/usr/share/metainfo/funkwart.metainfo.xml" &&
    zcat "$root/usr/share/man/man1/funkwart.1.gz" | grep -q "^\.TH FUNKWART 1 .*\"Funkwart $version\""
}

exactly_the_program_and_its_files() {
  diff <(printf '%s\n' "$expected_files") <(cd "$root" && find . ! -type d | LC_ALL=C sort)
}

# Every library the program loads comes from a package it depends on.
depends_cover_libraries() {
  local depends soname owners ok=0
  depends=$(dpkg-deb -f "$deb" Depends)
  for soname in $(objdump -p "$root/usr/bin/funkwart" | awk '$1 == "NEEDED" { print $2 }'); do
    owners=$(dpkg -S "*/$soname" 2>/dev/null | cut -d: -f1 | sort -u)
    if ! grep -qxFf <(sed 's/ *([^)]*)//g; s/, */\n/g' <<<"$depends") <<<"$owners"; then
      echo "$soname (from: ${owners:-nothing installed}) is missing in Depends: $depends"
      ok=1
    fi
  done
  return $ok
}

# No maintainer scripts and no configuration files: removing the package
# takes every file it brought, and nothing else was made.
removal_leaves_nothing() {
  local extra
  extra=$(cd "$ctl" && ls | grep -vx -e control -e md5sums || true)
  [ -z "$extra" ] || { echo "control files besides control and md5sums: $extra"; return 1; }
}

dependencies_resolve() {
  apt-get -s install "$deb" | grep -q "^Inst funkwart "
}

check "package name, file name and version agree with changelog, metainfo and manual" name_and_version
check "package holds the program and its files, nothing else" exactly_the_program_and_its_files
check "Depends (from dpkg-shlibdeps) covers every library the program links" depends_cover_libraries
check "no maintainer scripts or conffiles: apt-get remove leaves nothing" removal_leaves_nothing
check "its dependencies resolve here (apt-get --simulate install)" dependencies_resolve

# --- what it installs -------------------------------------------------------

desktop=$root/usr/share/applications/funkwart.desktop
desktop_entry() {
  local key
  for key in 'Name=Funkwart' 'Name\[de\]=.+' 'Comment=.+' 'Comment\[de\]=.+' 'Exec=funkwart' \
             'Icon=funkwart' 'Terminal=false' 'Type=Application' 'Categories=.*Utility;.*'; do
    grep -Eqx "$key" "$desktop" || { echo "no line $key"; return 1; }
  done
  [ -x "$root/usr/bin/funkwart" ]
}

icons_in_their_sizes() {
  local size got ok=0
  for size in 16 32 48 64 128 256; do
    got=$(identify -format '%wx%h' "$root/usr/share/icons/hicolor/${size}x${size}/apps/funkwart.png")
    [ "$got" = "${size}x${size}" ] || { echo "${size}x${size}/apps/funkwart.png is $got"; ok=1; }
  done
  return $ok
}

manual_page() {
  local page term
  page=$(zcat "$root/usr/share/man/man1/funkwart.1.gz")
  for term in FUNKWART_COM1 FUNKWART_COM2 ttyUSB conf.ini XDG_CONFIG_HOME .config/funkwart dialout; do
    grep -qF "$term" <<<"$page" || { echo "the manual page does not mention $term"; return 1; }
  done
}

# gzip -9n: no file name, no time stamp, best compression (the header's
# flags, time and extra-flags bytes), so the same page gives the same bytes.
compressed_as_debian_wants() {
  local gz header
  for gz in "$root/usr/share/man/man1/funkwart.1.gz" "$root/usr/share/doc/funkwart/changelog.gz"; do
    header=$(od -An -tx1 -N9 "$gz" | tr -d ' \n')
    [ "$header" = 1f8b08000000000002 ] || { echo "$gz: header $header"; return 1; }
  done
}

check "desktop entry: German name and comment, icon, no terminal, runs the program" desktop_entry
check "icon in every hicolor size it claims" icons_in_their_sizes
check "manual page covers the variables, adapters, settings file and serial group" manual_page
check "manual page and changelog compressed with gzip -9n" compressed_as_debian_wants

# --- Debian's validators ----------------------------------------------------

lintian_clean() {
  lintian --allow-root --fail-on error,warning --display-level '>=warning' "$deb"
}

desktop_file_valid() {
  local out
  out=$(desktop-file-validate "$desktop" 2>&1) && [ -z "$out" ] || { echo "$out"; return 1; }
}

# The validator returns failure for warnings as well; errors always count,
# warnings unless accepted above.
appstream_valid() {
  local out rc=0 bad
  out=$(appstreamcli "$@" 2>&1) || rc=$?
  bad=$(grep -E '^ *[EW]: ' <<<"$out" |
        grep -vE "^ *W: [^ ]+ ($(IFS='|'; echo "${appstream_accepted[*]}"))( |$)" || true)
  if [ -n "$bad" ] || { [ "$rc" -ne 0 ] && ! grep -qE '^ *W: ' <<<"$out"; }; then
    echo "$out"
    return 1
  fi
}

echo "=== validators"
check "lintian: no errors, no warnings" lintian_clean
check "desktop-file-validate: nothing to report" desktop_file_valid
check "appstreamcli validate --no-net: no errors" \
  appstream_valid validate --no-net "$root/usr/share/metainfo/funkwart.metainfo.xml"
check "appstreamcli validate-tree --no-net: metainfo, desktop entry and icon fit together" \
  appstream_valid validate-tree --no-net "$root"

# --- the installed program --------------------------------------------------

echo "=== the installed program"
package_build=${FUNKWART_PACKAGE_BUILD:-build/package}
cmake --build "$package_build" -j "$(nproc)" --target funkwart-sim >/dev/null
sim=$package_build/tools/funkwart-sim
mkdir -p "$work/home" "$work/config" "$work/run"
chmod 700 "$work/run"
conf=$work/config/funkwart/conf.ini

# Two transmitters on pseudo-terminals: neither COM1 nor COM2 may fall back
# to a real serial device of this machine.
for com in com1 com2; do
  "$sim" --link "$work/$com" </dev/null >"$work/$com.log" 2>&1 &
  pids+=($!)
done
: >"$work/display"
Xvfb -displayfd 3 -screen 0 800x600x24 -nolisten tcp 3>"$work/display" >"$work/xvfb.log" 2>&1 &
pids+=($!)
for _ in $(seq 100); do
  [ -L "$work/com1" ] && [ -L "$work/com2" ] && [ -s "$work/display" ] && break
  sleep 0.1
done
if ! [ -L "$work/com1" ] || ! [ -L "$work/com2" ] || ! [ -s "$work/display" ]; then
  fail "simulated transmitters and X server ready within 10 s"
  cat "$work/com1.log" "$work/com2.log" "$work/xvfb.log"
  echo "package-check: $passed passed, $failed failed"
  exit 1
fi
display=:$(head -n 1 "$work/display")

ns=(unshare --mount --propagation private)
[ "$(id -u)" -eq 0 ] || ns=(unshare --map-root-user --mount --propagation private)

# Starts /usr/bin/funkwart of the scratch root; sets $prog. It lists none of
# this machine's serial devices.
start_installed() {
  env -u WAYLAND_DISPLAY -u DBUS_SESSION_BUS_ADDRESS -u XDG_DATA_HOME HOME="$work/home" XDG_CONFIG_HOME="$work/config" \
    XDG_RUNTIME_DIR="$work/run" DISPLAY="$display" QT_QPA_PLATFORM=xcb \
    FUNKWART_COM1="$work/com1" FUNKWART_COM2="$work/com2" FUNKWART_NO_PORT_LIST=1 \
    "${ns[@]}" sh -c 'mount --bind "$1" /usr/bin && exec /usr/bin/funkwart' _ "$root/usr/bin" \
    >>"$work/funkwart.log" 2>&1 &
  prog=$!
  pids+=("$prog")
}

# Types into the program's window: the keys go to the focused control, as a
# user's would.
type_keys() {
  local win
  win=$(DISPLAY=$display timeout 20 xdotool search --sync --onlyvisible --name '^Funkwart v' |
        head -n 1) || { echo "no window titled \"Funkwart v...\" within 20 s"; return 1; }
  DISPLAY=$display timeout 10 xdotool windowfocus --sync "$win" &&
    DISPLAY=$display xdotool key --delay 150 "$@"
}

ended_cleanly() {
  local i rc=0
  for i in $(seq 150); do
    alive "$prog" || break
    sleep 0.1
  done
  alive "$prog" && { echo "still running 15 s after Beenden"; return 1; }
  wait "$prog" || rc=$?
  [ "$rc" -eq 0 ] || { echo "exit status $rc"; cat "$work/funkwart.log"; return 1; }
}

settings_hold() {
  local got
  [ -f "$conf" ] || { echo "no $conf"; return 1; }
  got=$(cat "$conf")
  [ "$got" = "$1" ] || { echo "conf.ini holds '$got', not '$1'"; return 1; }
}

only_the_one_settings_file() {
  local found
  found=$(find "$work" -name conf.ini)
  [ "$found" = "$conf" ] || { echo "conf.ini found at: $found"; return 1; }
  diff "$work/tree.before" <(cd "$root" && find . | LC_ALL=C sort)
}

(cd "$root" && find . | LC_ALL=C sort) >"$work/tree.before"

# First start, nothing remembered: the type list shows its first entry.
# Shift+Tab from "Beenden" reaches the type list (the last control), Down
# picks the second type, Tab goes back to "Beenden", Space presses it.
first_run() {
  type_keys shift+Tab Down Tab space && ended_cleanly
}
start_installed
check "installed program: window appears, type changed, Beenden ends it" first_run
check "the new type is in \$XDG_CONFIG_HOME/funkwart/conf.ini" settings_hold 01
check "nothing written beside the program or anywhere in the installed tree" \
  only_the_one_settings_file

# Second start, the file made old: ending at once must write the same two
# digits again, which it can only do if it read them back at the start.
if alive "$prog"; then stop "$prog"; fi
if [ -f "$conf" ]; then touch -d '2001-01-01 00:00' "$conf"; fi
second_run() {
  type_keys shift+Tab Tab space && ended_cleanly || return 1
  [ -n "$(find "$conf" -newermt '2001-01-02' 2>/dev/null)" ] ||
    { echo "conf.ini was not written again"; return 1; }
}
start_installed
check "second start: window appears, Beenden at once ends it and writes conf.ini" second_run
check "the type chosen before came back at the second start" settings_hold 01
check "still nothing beside the program" only_the_one_settings_file

# The command line of the installed program: the version a package manager
# sees, and a backup from the simulated transmitter on COM1, byte for byte.
run_installed() {
  env -u DISPLAY -u WAYLAND_DISPLAY -u XDG_DATA_HOME HOME="$work/home" XDG_CONFIG_HOME="$work/config" \
    FUNKWART_COM1="$work/com1" FUNKWART_COM2="$work/com2" FUNKWART_NO_PORT_LIST=1 \
    "${ns[@]}" sh -c 'mount --bind "$1" /usr/bin && shift && exec /usr/bin/funkwart "$@"' _ \
    "$root/usr/bin" "$@"
}
version_on_the_command_line() {
  local said
  said=$(run_installed --version) || return 1
  [ "$said" = "funkwart $version" ] || { echo "--version says \"$said\", the package $version"; return 1; }
}
backup_on_the_command_line() {
  local image=$work/image.bin out=$work/cli.m18
  head -c 258 /dev/urandom >"$image"
  "$sim" --link "$work/com1-cli" --send-file "$image" --delay 2000 </dev/null >"$work/com1-cli.log" 2>&1 &
  local simpid=$!
  pids+=("$simpid")
  for _ in $(seq 50); do [ -L "$work/com1-cli" ] && break; sleep 0.1; done
  env -u DISPLAY -u XDG_DATA_HOME HOME="$work/home" XDG_CONFIG_HOME="$work/config" \
    FUNKWART_COM1="$work/com1-cli" FUNKWART_COM2="$work/com2" FUNKWART_NO_PORT_LIST=1 \
    "${ns[@]}" sh -c 'mount --bind "$1" /usr/bin && exec /usr/bin/funkwart backup --type MC18 --wait 20 "$2"' _ \
    "$root/usr/bin" "$out" >"$work/cli.log" 2>&1 || { cat "$work/cli.log"; return 1; }
  stop "$simpid"
  cmp -s "$image" "$out" || { echo "the backup differs from what the transmitter sent"; return 1; }
}
# The backup above is also kept in the scratch HOME's data folder (the
# default, with XDG_DATA_HOME unset), private, and the history lists it.
copy_kept_in_the_data_folder() {
  local folder=$work/home/.local/share/funkwart listed copy mode
  [ -d "$folder" ] || { echo "no $folder"; return 1; }
  mode=$(stat -c %a "$folder")
  [ "$mode" = 700 ] || { echo "$folder has mode $mode, not 700"; return 1; }
  listed=$(run_installed history) || return 1
  [ "$(printf '%s\n' "$listed" | wc -l)" -eq 1 ] || { echo "history lists: $listed"; return 1; }
  copy=$(printf '%s\n' "$listed" | cut -f 6)
  case "$copy" in "$folder"/*_MC18.m18) ;; *) echo "history names $copy"; return 1 ;; esac
  cmp -s "$work/image.bin" "$copy" || { echo "the kept copy differs from the backup"; return 1; }
  printf '%s\n' "$listed" | cut -f 3 | grep -qx empfangen || { echo "history lists: $listed"; return 1; }
}
check "the installed command line says the package's version" version_on_the_command_line
check "the installed command line saves a backup byte for byte" backup_on_the_command_line
check "the backup is also kept in ~/.local/share/funkwart of the user alone, and history lists it" \
  copy_kept_in_the_data_folder

echo "package-check: $passed passed, $failed failed"
[ "$failed" -eq 0 ]
