#!/usr/bin/env bash
# Runs every test of the project on a fresh Debian 12 machine: installs the
# packages, builds, and runs the whole suite through ctest: the unit,
# process-level and Python tests here, then each further stage (sanitizers,
# fuzzing, web servers, browser) as a script in scripts/test.d, in name order.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD

bash scripts/install-deps.sh

jobs=$(nproc 2>/dev/null || echo 2)
build=${CGIRELAY_BUILD:-$root/build}
# The install prefix of the Debian package, which tests/package/ makes from
# this build.
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_INSTALL_PREFIX=/usr >/dev/null
cmake --build "$build" -j "$jobs"
# The end-to-end and browser tests (labels e2e, browser) run in their stages.
ctest --test-dir "$build" --output-on-failure -j "$jobs" -LE 'e2e|browser'

if [[ -d scripts/test.d ]]; then
  for stage in scripts/test.d/*.sh; do
    [[ -e $stage ]] || continue
    echo "== $(basename "$stage")"
    CGIRELAY_BUILD=$build bash "$stage"
  done
fi
echo "all tests passed"
