#!/usr/bin/env bash
# Builds the Debian package cgirelay_<version>_<arch>.deb (cmake/install.cmake
# says what it holds) and prints its path.
#
#   bash scripts/package.sh
#
# It builds in build-package/ (or $CGIRELAY_BUILD) with the install prefix
# /usr, without the tests, and leaves the package there. Needs the packages
# of "scripts/install-deps.sh build".
set -euo pipefail
cd "$(dirname "$0")/.."
build=${CGIRELAY_BUILD:-$PWD/build-package}
jobs=$(nproc 2>/dev/null || echo 2)

launcher=()
command -v ccache >/dev/null && launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_INSTALL_PREFIX=/usr \
  -DCGIRELAY_TESTS=OFF "${launcher[@]}" >/dev/null
cmake --build "$build" -j "$jobs" >/dev/null
(cd "$build" && cpack -G DEB >/dev/null)
deb=$(ls -t "$build"/cgirelay_*.deb | head -n 1)
echo "$deb"
