#!/usr/bin/env bash
# Builds the Debian package funkwart_<version>_<arch>.deb and prints its path
# as the last line:
#   apt-get install ./<path>     installs it
#   apt-get remove funkwart      takes it away again
# The build has a folder of its own (build/package): release settings with
# Debian's hardening flags (scripts/deb-flags.sh), no tests, and only what
# the package holds.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh --package >&2

# FUNKWART_PACKAGE_BUILD names another folder to make it from: a release
# build with the same flags and tests of its own (scripts/test.sh uses its
# release build, so the package holds the program that was tested).
dir=${FUNKWART_PACKAGE_BUILD:-build/package}
mapfile -t flags < <(scripts/deb-flags.sh)
if [ "$dir" = build/package ]; then
  cmake --preset release -B "$dir" -DFUNKWART_BUILD_TESTS=OFF \
    -DCMAKE_SKIP_INSTALL_ALL_DEPENDENCY=ON "${flags[@]}" >&2
else
  # Configured again only when its flags are not Debian's: a new configure
  # would rewrite the test lists of a build whose tests may be running.
  cache=$dir/CMakeCache.txt
  want_cxx=${flags[0]#-DCMAKE_CXX_FLAGS=}
  want_ld=${flags[1]#-DCMAKE_EXE_LINKER_FLAGS=}
  if ! grep -qxF "CMAKE_CXX_FLAGS:STRING=$want_cxx" "$cache" 2>/dev/null ||
     ! grep -qxF "CMAKE_EXE_LINKER_FLAGS:STRING=$want_ld" "$cache" 2>/dev/null; then
    cmake --preset release -B "$dir" "${flags[@]}" >&2
  fi
fi
cmake --build "$dir" -j "$(nproc)" --target funkwart funkwart-data >&2

rm -f "$dir"/funkwart_*.deb
(cd "$dir" && cpack -G DEB) >&2
debs=("$dir"/funkwart_*.deb)
if [ ${#debs[@]} -ne 1 ] || [ ! -f "${debs[0]}" ]; then
  echo "package.sh: expected one package in $dir, found: ${debs[*]}" >&2
  exit 1
fi
realpath "${debs[0]}"
