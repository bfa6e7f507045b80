#!/usr/bin/env bash
# Prints the CMake arguments that give a build Debian's flags for packaged
# programs (stack protector, fortified calls, read-only relocations, bound
# at start), without debug information, which the package would strip
# anyway; one argument a line. scripts/package.sh builds the package with
# them, scripts/test.sh the release build it makes the package from.
set -euo pipefail
flags() {
  DEB_BUILD_MAINT_OPTIONS=hardening=+all DEB_CXXFLAGS_MAINT_STRIP=-g \
    dpkg-buildflags --get "$1"
}
echo "-DCMAKE_CXX_FLAGS=$(flags CPPFLAGS) $(flags CXXFLAGS)"
echo "-DCMAKE_EXE_LINKER_FLAGS=$(flags LDFLAGS)"
