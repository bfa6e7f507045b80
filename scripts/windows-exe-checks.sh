# Sourced by scripts/test.sh and scripts/package-windows-check.sh: what a
# Windows executable of Funkwart must carry, each field compared with what it
# should be, written here from what the program is (and the version and
# maintainer from CMakeLists.txt), not from what the build made of it. Each
# function prints what differs and returns non-zero.

# The values of CMakeLists.txt that the version record carries.
fw_cmake_value() {
  sed -n "s/^set($1 \"\\([^\"]*\\)\".*/\\1/p" CMakeLists.txt | head -n 1
}
fw_version=$(sed -n 's/^project(funkwart VERSION \([0-9.]*\) .*/\1/p' CMakeLists.txt)
fw_maintainer=$(fw_cmake_value FUNKWART_MAINTAINER_NAME)
fw_year=$(fw_cmake_value FUNKWART_RELEASE_DATE | cut -c1-4)

# pe_hardening EXE OBJDUMP: the header as a well-built program for Windows 7
# and later has it. x86-64: high-entropy addresses; i686: no SEH handlers
# (GNU ld writes no SafeSEH table), and no code that touches the handler
# chain at fs:0, which would make that claim false. Both: relocatable with
# its relocations, no executable data, terminal-server aware, and the
# stack guard linked in (its message is there only when code calls it).
pe_hardening() {
  local exe=$1 objdump=$2 header flags want ok=0 magic
  header=$("$objdump" -p "$exe") || { echo "$exe: objdump cannot read it"; return 1; }
  for want in 'MajorSubsystemVersion 6' 'MinorSubsystemVersion 1' \
              'MajorOSystemVersion 6' 'MinorOSystemVersion 1'; do
    grep -Eq "^${want% *}[[:space:]]+${want#* }\$" <<<"$header" ||
      { echo "$exe: not $want: $(grep -E "^${want% *}" <<<"$header")"; ok=1; }
  done
  flags=$(sed -n '/^DllCharacteristics/,/^SizeOfStackReserve/p' <<<"$header")
  magic=$(sed -n 's/^Magic[[:space:]]*\([0-9a-f]*\).*/\1/p' <<<"$header")
  local wanted=(DYNAMIC_BASE NX_COMPAT TERMINAL_SERVICE_AWARE)
  if [ "$magic" = 020b ]; then wanted+=(HIGH_ENTROPY_VA); else wanted+=(NO_SEH); fi
  for want in "${wanted[@]}"; do
    grep -qw "$want" <<<"$flags" || { echo "$exe: DllCharacteristics without $want:"; echo "$flags"; ok=1; }
  done
  grep -Eq 'Entry 5 [0-9a-f]+ 0*[1-9a-f][0-9a-f]* Base Relocation Directory' <<<"$header" ||
    { echo "$exe: no relocations, so it cannot move: $(grep 'Entry 5' <<<"$header")"; ok=1; }
  # Without -q: grep must read to the end, or the writer's broken pipe
  # would fail the pipeline.
  strings -a "$exe" | grep -F 'stack smashing detected' >/dev/null ||
    { echo "$exe: no stack guard (-fstack-protector-strong) linked in"; ok=1; }
  if [ "$magic" != 020b ] && "$objdump" -d "$exe" | grep '%fs:0x0\b' >/dev/null; then
    echo "$exe: code reads or writes the SEH chain at fs:0, but the image says it has no SEH:"
    "$objdump" -d "$exe" | grep -m 5 '%fs:0x0\b'
    ok=1
  fi
  return $ok
}

# The lines of funkwart-resources.exe's report (tools/win32) that the
# checks below compare; $1 is that report.

# version_record REPORT FILE DESCRIPTION: the German record, every string.
version_record() {
  local report=$1 file=$2 description=$3 want ok=0
  while IFS= read -r want; do
    grep -Fxq "$want" <<<"$report" || { echo "expected: $want"; ok=1; }
  done <<EOF
fixed-version	$fw_version.0
translation	0407 1200
string CompanyName	$fw_maintainer
string FileDescription	$description
string FileVersion	$fw_version
string InternalName	Funkwart
string LegalCopyright	© $fw_year $fw_maintainer
string OriginalFilename	$file
string ProductVersion	$fw_version
EOF
  # No framework the program does not use.
  if grep -Eq '^string .*(MFC|Qt|Microsoft)' <<<"$report"; then
    echo "names a framework:"; grep -E '^string .*(MFC|Qt|Microsoft)' <<<"$report"; ok=1
  fi
  [ $ok -eq 0 ] || { echo "the record holds:"; grep -E '^(string|fixed|translation)' <<<"$report"; }
  return $ok
}

# icon_images REPORT: uncompressed 32-bit bitmaps below 256 pixels, which
# every part of Windows draws; the 256-pixel image a PNG.
icon_images() {
  local report=$1 got
  got=$(sed -n 's/^icon [0-9]*\t//p' <<<"$report")
  diff <(printf '%s\n' '16x16 bmp 32' '32x32 bmp 32' '48x48 bmp 32' '64x64 bmp 32' \
           '128x128 bmp 32' '256x256 png') <(printf '%s\n' "$got") >/dev/null ||
    { echo "icon images (want bitmaps below 256 pixels, PNG at 256):"; echo "$got"; return 1; }
}

# manifest_content REPORT: the manifest as the loader reads it.
manifest_content() {
  local m ok=0 id want
  m=$(sed -n 's/^manifest\t//p' <<<"$1")
  [ -n "$m" ] || { echo "no manifest"; return 1; }
  # The supported systems from 7 on (7, 8, 8.1, 10 and 11): without them
  # Windows 8.1 and later report themselves as 8 and run the program with
  # the compatibility shims of older systems.
  for id in 35138b9a-5d96-4fbd-8e2d-a2440225f93a 4a2f28e3-53b9-4441-ba9c-d69d4a4a6e38 \
            1f676c76-80e1-4239-95bb-83d0f6d0da78 8e0f7a12-bfb3-4fe8-b9a5-48fd50a15a9a; do
    grep -Fq "<supportedOS Id=\"{$id}\"/>" <<<"$m" || { echo "no supportedOS {$id}"; ok=1; }
  done
  for want in "<assemblyIdentity type=\"win32\" name=\"Funkwart\" version=\"$fw_version.0\"" \
              '<requestedExecutionLevel level="asInvoker" uiAccess="false"/>' \
              'name="Microsoft.Windows.Common-Controls" version="6.0.0.0"' \
              '>true</dpiAware>' '>system</dpiAwareness>' '>UTF-8</activeCodePage>'; do
    grep -Fq "$want" <<<"$m" || { echo "manifest without: $want"; ok=1; }
  done
  # The window does not lay itself out again when the DPI changes.
  if grep -Eq 'true/pm|PerMonitor' <<<"$m"; then
    echo "manifest claims per-monitor DPI awareness, which the window does not handle"; ok=1
  fi
  [ $ok -eq 0 ] || { echo "the manifest:"; echo "$m"; }
  return $ok
}
