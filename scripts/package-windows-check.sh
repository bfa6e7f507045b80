#!/usr/bin/env bash
# The Windows zip and installer as a user gets them. Builds both with
# scripts/package-windows.sh, checks what the zip holds (each folder the
# right Windows program, the read-me as Notepad needs it), then installs
# under wine, silently as a deployment would: the program, its uninstaller,
# the Start-menu entry and the entry under Apps with its values; and
# uninstalls again: all of it gone, a user's settings kept.
#
# wine runs only inside scripts/wine-run.sh, with a prefix of its own made
# afresh each time (build/windows-package-check/wine-prefix), so that what
# is found after the install came from this install.
set -euo pipefail
cd "$(dirname "$0")/.."

# Nothing here starts the program, but should anything do so, COM1 and COM2
# point nowhere.
export FUNKWART_COM1=/nonexistent/funkwart-com1
export FUNKWART_COM2=/nonexistent/funkwart-com2

# shellcheck source=scripts/check-lib.sh
. scripts/check-lib.sh
# shellcheck source=scripts/windows-exe-checks.sh
. scripts/windows-exe-checks.sh

# windows_program EXE MAGIC OBJDUMP [RESOURCE...]: a Windows program of the
# given kind (020b PE32+, 010b PE32) for the GUI subsystem (or the one in
# $subsystem: 3 for the console) that carries the resources named as
# "type," or "type, name," (hex, as objdump prints them).
windows_program() {
  local exe=$1 magic=$2 objdump=$3 header resources want kind=${subsystem:-2}
  shift 3
  header=$("$objdump" -p "$exe") || { echo "$exe: objdump cannot read it"; return 1; }
  grep -Eq "^Magic[[:space:]]+$magic" <<<"$header" || {
    echo "$exe: $(grep -E '^Magic' <<<"$header" || echo 'no PE header'), not $magic"
    return 1
  }
  grep -Eq "^Subsystem[[:space:]]+0000000$kind" <<<"$header" || {
    echo "$exe: $(grep -E '^Subsystem' <<<"$header"), not $kind"
    return 1
  }
  # objdump lists the resource tree by indentation: type, name, language.
  resources=$(sed -n '/The .rsrc Resource Directory section/,$p' <<<"$header" |
    awk '/^[0-9a-f]+   Entry: ID:/ { type = $4 } /^[0-9a-f]+     Entry: ID:/ { print type, $4 }')
  for want in "$@"; do
    grep -q "^$want" <<<"$resources" || { echo "$exe: no resource $want in:"; echo "$resources"; return 1; }
  done
}
# The program: version record (type 0x10), icon group 128 (type 0xe, name
# 0x80) and manifest (type 0x18).
funkwart_exe() { windows_program "$@" '0x000010,' '0x00000e, 0x000080,' '0x000018,'; }
# Its command line: the same resources, for the console.
funkwart_cli_exe() { subsystem=3 funkwart_exe "$@"; }

# --- inside scripts/wine-run.sh ---------------------------------------------

if [ "${1:-}" = --under-wine ]; then
  setup=$2
  built_exe=$3
  built_cli=$4
  version=$5
  work=$6
  counts=$7
  reader=$8
  unpacked=$9
  run() { FUNKWART_WINE_TIMEOUT=120 scripts/wine-exec.sh "$@"; }
  unix_path() { run winepath -u "$1" | tr -d '\r'; }

  # What each executable of the zip carries, read through Windows' own
  # calls: the 32-bit ones too, which are read as data.
  for bits in 64 32; do
    for program in funkwart funkwart-cli; do
      exe=$unpacked/$bits-Bit/$program.exe
      report=$(run "$reader" "$exe" | tr -d '\r') || report=
      description=$(fw_cmake_value FUNKWART_FILE_DESCRIPTION)
      [ "$program" = funkwart ] || description=$(fw_cmake_value FUNKWART_CLI_FILE_DESCRIPTION)
      check "$bits-Bit/$program.exe: version record with its description, maker, copyright and file name" \
        version_record "$report" "$program.exe" "$description"
      check "$bits-Bit/$program.exe: icon images as bitmaps below 256 pixels, PNG at 256" \
        icon_images "$report"
      check "$bits-Bit/$program.exe: manifest for Windows 7 to 11, asInvoker, system DPI awareness" \
        manifest_content "$report"
    done
  done
  installer_record() {
    local report want ok=0
    report=$(run "$reader" "$setup" | tr -d '\r') || { echo "no version record"; return 1; }
    for want in "string FileDescription	Installationsprogramm für Funkwart" \
                "string CompanyName	$fw_maintainer" "string LegalCopyright	© $fw_year $fw_maintainer" \
                "string ProductVersion	$version"; do
      grep -Fxq "$want" <<<"$report" || { echo "expected: $want"; ok=1; }
    done
    [ $ok -eq 0 ] || echo "$report"
    return $ok
  }
  check "installer: version record with description, maker and copyright" installer_record

  dir="$WINEPREFIX/drive_c/Program Files/Funkwart"
  link=$(unix_path 'C:\ProgramData\Microsoft\Windows\Start Menu\Programs\Funkwart.lnk')
  key='HKLM\Software\Microsoft\Windows\CurrentVersion\Uninstall\Funkwart'
  appdata=$(unix_path "$(run cmd /c echo %APPDATA% | tr -d '\r')")
  settings=$appdata/Funkwart/conf.ini
  # Paths wine could not name would make every "is it gone" pass, and a
  # settings file outside the prefix would be written on this machine.
  for path in "$link" "$appdata"; do
    [[ $path == "$WINEPREFIX"/* ]] || { echo "package-windows-check: wine names no path in the prefix: '$path'"; exit 1; }
  done

  key_exists() { run reg query "$key" >/dev/null 2>&1; }
  nothing_installed() {
    local ok=0 f
    for f in "$dir" "$link"; do
      [ ! -e "$f" ] || { echo "there: $f"; ok=1; }
    done
    ! key_exists || { echo "there: $key"; ok=1; }
    return $ok
  }

  check "a fresh prefix holds no Funkwart" nothing_installed

  silent_install() {
    run "$setup" /S || { echo "the installer ended with status $?"; return 1; }
    cmp "$built_exe" "$dir/funkwart.exe" &&
      cmp "$built_cli" "$dir/funkwart-cli.exe" &&
      [ -f "$dir/uninstall.exe" ] &&
      windows_program "$dir/uninstall.exe" 020b x86_64-w64-mingw32-objdump
  }
  check "installer /S: the x86-64 funkwart.exe, funkwart-cli.exe and uninstall.exe in C:\\Program Files\\Funkwart" \
    silent_install

  # The command line, started where the installer put it, answers.
  installed_cli_runs() {
    local said
    said=$(run "$dir/funkwart-cli.exe" --version | tr -d '\r') || { echo "status $?"; return 1; }
    [ "$said" = "funkwart-cli $version" ] || { echo "it said: $said"; return 1; }
  }
  check "the installed funkwart-cli.exe --version names the version" installed_cli_runs

  # --- while the installed program runs ---
  # Started as a user starts it, on this check's X server: COM1 points
  # nowhere, so it waits at the box that says so, holding its file as any
  # running program does.
  all_installed() {
    local ok=0 f
    for f in "$dir/funkwart.exe" "$dir/funkwart-cli.exe" "$dir/uninstall.exe" "$link"; do
      [ -e "$f" ] || { echo "gone: $f"; ok=1; }
    done
    cmp -s "$built_exe" "$dir/funkwart.exe" || { echo "changed: $dir/funkwart.exe"; ok=1; }
    cmp -s "$built_cli" "$dir/funkwart-cli.exe" || { echo "changed: $dir/funkwart-cli.exe"; ok=1; }
    key_exists || { echo "gone: $key"; ok=1; }
    return $ok
  }
  running=
  start_installed_program() {
    FUNKWART_WINE_TIMEOUT=300 scripts/wine-exec.sh "$dir/funkwart.exe" >"$work/running.log" 2>&1 &
    running=$!
    timeout 60 xdotool search --sync --onlyvisible --name '^Funkwart' >/dev/null ||
      { echo "no window of the installed program within 60 s"; return 1; }
    kill -0 "$running" 2>/dev/null || { echo "the installed program ended at once"; return 1; }
  }
  check "the installed funkwart.exe runs (its window or box is shown)" start_installed_program

  # The uninstaller hands over to a copy of itself in %TEMP% (Au_.exe) and
  # ends; what it did is known once the copy has ended.
  uninstaller_ended() {
    for _ in $(seq 120); do
      pgrep -f 'Au_\.exe' >/dev/null || return 0
      sleep 0.5
    done
    echo "the uninstaller's copy still runs after 60 s"
    return 1
  }
  # Refused with everything in place, or everything gone: never a program
  # without its entry, nor an entry without its program.
  uninstall_while_running() {
    run "$dir/uninstall.exe" /S || { echo "the uninstaller ended with status $?"; return 1; }
    uninstaller_ended || return 1
    if nothing_installed >/dev/null; then
      echo "(wine let the running program be removed: everything is gone)"
      return 0
    fi
    all_installed || { echo "half removed:"; nothing_installed; return 1; }
    kill -0 "$running" 2>/dev/null || { echo "the program no longer runs"; return 1; }
  }
  check "uninstaller /S while funkwart.exe runs: refused with the program whole (or all of it gone)" \
    uninstall_while_running

  # An update while the program runs is refused before it changes a file.
  install_while_running() {
    local stamp status=0
    nothing_installed >/dev/null && { echo "not installed any more"; return 1; }
    stamp=$(stat -c %Y.%s "$dir/uninstall.exe")
    sleep 1.1 # a rewritten uninstaller would have another time
    run "$setup" /S || status=$?
    [ "$status" -eq 2 ] || { echo "the installer ended with status $status, not 2 (aborted)"; return 1; }
    all_installed || return 1
    [ "$(stat -c %Y.%s "$dir/uninstall.exe")" = "$stamp" ] || { echo "uninstall.exe was written again"; return 1; }
    kill -0 "$running" 2>/dev/null || { echo "the program no longer runs"; return 1; }
  }
  check "installer /S over the running funkwart.exe: refused (status 2), nothing changed" \
    install_while_running

  stop_installed_program() {
    kill "$running" 2>/dev/null
    wait "$running" 2>/dev/null || true
    # The program's own process under wine is gone once its file is free.
    for _ in $(seq 40); do
      pgrep -f 'Funkwart.funkwart\.exe' >/dev/null || return 0
      sleep 0.25
    done
    echo "the installed program does not end"
    return 1
  }
  check "the installed funkwart.exe ends" stop_installed_program

  start_menu_entry() {
    [ -f "$link" ] || { echo "no $link"; return 1; }
    # The target's full path is in the link's ANSI part, its pieces in UTF-16.
    strings -a "$link" | grep -Fxq 'C:\Program Files\Funkwart\funkwart.exe' ||
      { echo "the link does not lead to the program:"; strings -a "$link"; return 1; }
  }
  check "Start-menu entry for all users leads to the program" start_menu_entry

  # reg query prints "    name    type    data" lines, CR LF ended.
  apps_entry() {
    local values want ok=0 size
    values=$(run reg query "$key" | tr -d '\r' | sed -n 's/^    \([^ ]*\)    \(REG_[A-Z]*\)    /\1|\2|/p') ||
      { echo "no key $key"; return 1; }
    while IFS= read -r want; do
      grep -Fxq "$want" <<<"$values" || { echo "expected: $want"; ok=1; }
    done <<EOF
DisplayName|REG_SZ|Funkwart
DisplayVersion|REG_SZ|$version
DisplayIcon|REG_SZ|C:\\Program Files\\Funkwart\\funkwart.exe,0
InstallLocation|REG_SZ|C:\\Program Files\\Funkwart
UninstallString|REG_SZ|"C:\\Program Files\\Funkwart\\uninstall.exe"
QuietUninstallString|REG_SZ|"C:\\Program Files\\Funkwart\\uninstall.exe" /S
NoModify|REG_DWORD|0x1
NoRepair|REG_DWORD|0x1
EOF
    # In KiB: at least the program, at most what the folder holds.
    size=$(sed -n 's/^EstimatedSize|REG_DWORD|//p' <<<"$values")
    if [ -z "$size" ] || (( size < $(stat -c %s "$built_exe") / 1024 ||
                            size > $(du -sk --apparent-size "$dir" | cut -f1) + 4 )); then
      echo "EstimatedSize ${size:-missing}, the folder holds $(du -sk --apparent-size "$dir" | cut -f1) KiB"
      ok=1
    fi
    [ $ok -eq 0 ] || { echo "the key holds:"; echo "$values"; }
    return $ok
  }
  check "Apps entry: name, version from CMakeLists.txt, icon, uninstall commands, size" apps_entry

  # A user's settings, as the installed program would keep them.
  mkdir -p "$(dirname "$settings")"
  printf '01' >"$settings"

  # The uninstaller copies itself to %TEMP% and hands over to the copy, so
  # its own end says nothing: wait for what it removes to be gone.
  silent_uninstall() {
    run "$dir/uninstall.exe" /S || { echo "the uninstaller ended with status $?"; return 1; }
    for _ in $(seq 60); do
      nothing_installed >/dev/null && return 0
      sleep 1
    done
    echo "still there 60 s after the uninstaller started:"
    nothing_installed
  }
  check "uninstaller /S: program, uninstaller, folder, Start-menu entry and Apps entry gone" \
    silent_uninstall
  settings_kept() { [ "$(cat "$settings" 2>/dev/null)" = 01 ] || { echo "$settings is gone or changed"; return 1; }; }
  check "the user's %APPDATA%\\Funkwart\\conf.ini is left alone" settings_kept

  echo "$passed $failed" >"$counts"
  exit 0
fi

# --- the zip -----------------------------------------------------------------

work=$(mktemp -d "${TMPDIR:-/tmp}/funkwart-package-windows-check.XXXXXX")
trap 'rm -rf "$work"' EXIT
trap 'exit 130' INT
trap 'exit 143' TERM HUP

# The version as the program's version record has it, read here from its
# source, not from what the build made of it.
version=$(sed -n 's/^project(funkwart VERSION \([0-9.]*\) .*/\1/p' CMakeLists.txt)
[ -n "$version" ] || { echo "package-windows-check: no project version in CMakeLists.txt"; exit 1; }

echo "=== building the zip and the installer"
if ! timeout -k 10 7200 scripts/package-windows.sh >"$work/paths" 2>"$work/package.log"; then
  tail -n 30 "$work/package.log"
  echo "package-windows-check: the zip and the installer did not build"
  exit 1
fi
zip=$(tail -n 2 "$work/paths" | head -n 1)
setup=$(tail -n 1 "$work/paths")
echo "zip:       $zip"
echo "installer: $setup"

last_two_lines_are_the_paths() {
  if [ "$zip" != "$PWD/build/windows-package/Funkwart-$version-Windows.zip" ] ||
     [ "$setup" != "$PWD/build/windows-package/Funkwart-$version-Setup.exe" ] ||
     [ ! -f "$zip" ] || [ ! -f "$setup" ]; then
    echo "last two lines:"
    tail -n 2 "$work/paths"
    return 1
  fi
}
check "last two lines: the absolute paths of the zip and the installer, named by version" \
  last_two_lines_are_the_paths

top=Funkwart-$version
zip_listing() {
  diff <(printf '%s\n' "$top/" "$top/32-Bit/" "$top/32-Bit/funkwart-cli.exe" \
           "$top/32-Bit/funkwart.exe" "$top/64-Bit/" "$top/64-Bit/funkwart-cli.exe" \
           "$top/64-Bit/funkwart.exe" "$top/LIESMICH.txt") \
       <(unzip -Z1 "$zip" | LC_ALL=C sort)
}
check "zip holds $top/ with 64-Bit/ and 32-Bit/ funkwart.exe and funkwart-cli.exe, and LIESMICH.txt, nothing else" \
  zip_listing

unzip -q "$zip" -d "$work/zip"
check "64-Bit/funkwart.exe: PE32+ for the GUI, with version record, icon 128 and manifest" \
  funkwart_exe "$work/zip/$top/64-Bit/funkwart.exe" 020b x86_64-w64-mingw32-objdump
check "32-Bit/funkwart.exe: PE32 for the GUI, with version record, icon 128 and manifest" \
  funkwart_exe "$work/zip/$top/32-Bit/funkwart.exe" 010b i686-w64-mingw32-objdump
check "64-Bit/funkwart-cli.exe: PE32+ for the console, with version record, icon 128 and manifest" \
  funkwart_cli_exe "$work/zip/$top/64-Bit/funkwart-cli.exe" 020b x86_64-w64-mingw32-objdump
check "32-Bit/funkwart-cli.exe: PE32 for the console, with version record, icon 128 and manifest" \
  funkwart_cli_exe "$work/zip/$top/32-Bit/funkwart-cli.exe" 010b i686-w64-mingw32-objdump

readme=$work/zip/$top/LIESMICH.txt
readme_for_notepad() {
  local term
  [ "$(head -c 3 "$readme" | od -An -tx1 | tr -d ' ')" = efbbbf ] || { echo "no UTF-8 byte-order mark"; return 1; }
  iconv -f UTF-8 -t UTF-8 "$readme" >/dev/null || { echo "not UTF-8"; return 1; }
  grep -q 'ü' "$readme" || { echo "no umlaut: the text is not the German one"; return 1; }
  ! grep -qv $'\r$' "$readme" || { echo "lines without CR LF:"; grep -nv $'\r$' "$readme"; return 1; }
  ! grep -q '@FW_' "$readme" || { echo "placeholder left:"; grep -n '@FW_' "$readme"; return 1; }
  for term in "$version" '64-Bit\funkwart.exe' '32-Bit\funkwart.exe' funkwart-cli.exe conf.ini \
              '%APPDATA%\Funkwart' 'Programme und Features' 'Windows 7 oder neuer'; do
    grep -qF "$term" "$readme" || { echo "LIESMICH.txt does not mention $term"; return 1; }
  done
}
check "LIESMICH.txt: UTF-8 with byte-order mark, CR LF, which exe, settings, uninstalling" \
  readme_for_notepad

check "installer: PE32+ for the GUI, with version record, icon and manifest" \
  windows_program "$setup" 020b x86_64-w64-mingw32-objdump '0x000010,' '0x00000e,' '0x000018,'

for bits in 64 32; do
  objdump=x86_64-w64-mingw32-objdump
  [ $bits = 64 ] || objdump=i686-w64-mingw32-objdump
  for program in funkwart funkwart-cli; do
    check "$bits-Bit/$program.exe: for Windows 7 (6.1) on; relocatable, no executable data, terminal-server aware, stack guard, $([ $bits = 64 ] && echo high-entropy addresses || echo no SEH)" \
      pe_hardening "$work/zip/$top/$bits-Bit/$program.exe" "$objdump"
  done
done

# The reader of the resources, built beside the programs of the zip.
reader=build/win64-release/tools/funkwart-resources.exe
if ! timeout 600 cmake --build --preset win64-release --target funkwart-resources \
     >"$work/reader.log" 2>&1; then
  tail -n 30 "$work/reader.log"
  echo "package-windows-check: funkwart-resources did not build"
  exit 1
fi

# --- the installer under wine -----------------------------------------------

echo "=== installing under wine"
wine_dir=build/windows-package-check
rm -rf "$wine_dir"
mkdir -p "$wine_dir"
if ! timeout -k 10 900 scripts/wine-run.sh "$wine_dir" "$0" --under-wine "$setup" \
     "$work/zip/$top/64-Bit/funkwart.exe" "$work/zip/$top/64-Bit/funkwart-cli.exe" "$version" \
     "$work" "$work/counts" "$PWD/$reader" "$work/zip/$top" ||
   [ ! -s "$work/counts" ]; then
  fail "wine started and the install checks ran (see $wine_dir/wine.log)"
else
  read -r p f <"$work/counts"
  passed=$((passed + p))
  failed=$((failed + f))
fi

echo "package-windows-check: $passed passed, $failed failed"
[ "$failed" -eq 0 ]
