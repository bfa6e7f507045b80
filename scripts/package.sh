#!/usr/bin/env bash
# Builds the Debian package funkwart_<version>_<arch>.deb and prints its path
# as the last line:
#   apt-get install ./<path>     installs it
#   apt-get remove funkwart      takes it away again
# The build has a folder of its own (build/package): release settings with
# Debian's hardening flags, no tests, and only what the package holds.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh --package >&2

dir=build/package
# Debian's flags for packaged programs (stack protector, fortified calls,
# read-only relocations, bound at start); no debug information, which the
# package would strip anyway.
flags() {
  DEB_BUILD_MAINT_OPTIONS=hardening=+all DEB_CXXFLAGS_MAINT_STRIP=-g \
    dpkg-buildflags --get "$1"
}
cmake --preset release -B "$dir" \
  -DFUNKWART_BUILD_TESTS=OFF \
  -DCMAKE_SKIP_INSTALL_ALL_DEPENDENCY=ON \
  -DCMAKE_CXX_FLAGS="$(flags CPPFLAGS) $(flags CXXFLAGS)" \
  -DCMAKE_EXE_LINKER_FLAGS="$(flags LDFLAGS)" >&2
cmake --build "$dir" -j "$(nproc)" --target funkwart funkwart-data >&2

rm -f "$dir"/funkwart_*.deb
(cd "$dir" && cpack -G DEB) >&2
debs=("$dir"/funkwart_*.deb)
if [ ${#debs[@]} -ne 1 ] || [ ! -f "${debs[0]}" ]; then
  echo "package.sh: expected one package in $dir, found: ${debs[*]}" >&2
  exit 1
fi
realpath "${debs[0]}"
