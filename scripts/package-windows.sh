#!/usr/bin/env bash
# Builds Funkwart for Windows (release, x86-64 and i686) and packs
#   build/windows-package/Funkwart-<version>-Windows.zip
#       Funkwart-<version>/64-Bit/ and 32-Bit/ with funkwart.exe and its
#       command line funkwart-cli.exe, and LIESMICH.txt: unpack and start,
#       nothing to install
#   build/windows-package/Funkwart-<version>-Setup.exe
#       the installer for 64-bit Windows (packaging/windows/funkwart.nsi)
# and prints their absolute paths as its last two lines, zip first.
# Everything else it says goes to standard error.
set -euo pipefail
cd "$(dirname "$0")/.."

die() {
  echo "package-windows.sh: $*" >&2
  exit 1
}

scripts/setup.sh --windows-package >&2

out=build/windows-package
jobs=$(nproc)

# The presets build the program alone, without tests, linked static and
# stripped; each in a folder of its own beside the debug builds.
for preset in win64-release win32-release; do
  timeout 600 cmake --preset "$preset" >&2 || die "cmake --preset $preset failed"
  timeout 3600 cmake --build --preset "$preset" -j "$jobs" --target funkwart funkwart-cli >&2 ||
    die "targets funkwart and funkwart-cli did not build for $preset"
  for program in funkwart funkwart-cli; do
    [ -f "build/$preset/app/$program.exe" ] || die "no build/$preset/app/$program.exe after the build"
  done
done
exe64=build/win64-release/app/funkwart.exe
exe32=build/win32-release/app/funkwart.exe
cli64=build/win64-release/app/funkwart-cli.exe
cli32=build/win32-release/app/funkwart-cli.exe

# The versions as CMake gave them to the executable's version record.
version_nsh=build/win64-release/packaging/windows/version.nsh
version=$(sed -n 's/^!define FW_VERSION "\(.*\)"$/\1/p' "$version_nsh")
[ -n "$version" ] || die "no FW_VERSION in $version_nsh"

name=Funkwart-$version
zip=$PWD/$out/$name-Windows.zip
setup=$PWD/$out/$name-Setup.exe
stage=$out/stage
rm -rf "$stage" "$zip" "$setup"
mkdir -p "$stage/$name/64-Bit" "$stage/$name/32-Bit"
cp "$exe64" "$stage/$name/64-Bit/funkwart.exe"
cp "$exe32" "$stage/$name/32-Bit/funkwart.exe"
cp "$cli64" "$stage/$name/64-Bit/funkwart-cli.exe"
cp "$cli32" "$stage/$name/32-Bit/funkwart-cli.exe"
# CR LF and a byte-order mark: without the mark, Notepad before Windows 10
# reads UTF-8 as the ANSI code page and shows the umlauts as two signs each.
{
  printf '\357\273\277'
  sed "s|@FW_VERSION@|$version|g; s/\$/\r/" packaging/windows/LIESMICH.txt
} >"$stage/$name/LIESMICH.txt"
# -X: no Unix owners and modes, which Windows has no use for.
(cd "$stage" && timeout 300 zip -q -X -r "$zip" "$name") || die "zip failed"
rm -rf "$stage"

timeout 600 makensis -V2 -WX -INPUTCHARSET UTF8 \
  "-DFW_VERSION_NSH=$PWD/$version_nsh" \
  "-DFW_EXE=$PWD/$exe64" \
  "-DFW_CLI_EXE=$PWD/$cli64" \
  "-DFW_ICON=$PWD/build/win64-release/res/funkwart.ico" \
  "-DFW_OUTFILE=$setup" \
  packaging/windows/funkwart.nsi >&2 || die "makensis failed"

[ -f "$zip" ] || die "no $zip"
[ -f "$setup" ] || die "no $setup"
echo "$zip"
echo "$setup"
