#!/usr/bin/env bash
# Runs every test of the project on a fresh Debian 12 machine: installs the
# packages, builds, and runs the whole suite through ctest. Each further stage
# (sanitizers, fuzzing, web servers) is a script in scripts/test.d, run in
# name order after the main suite.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD

bash scripts/install-deps.sh

jobs=$(nproc 2>/dev/null || echo 2)
build=${CGIRELAY_BUILD:-$root/build}
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build" -j "$jobs"
ctest --test-dir "$build" --output-on-failure -j "$jobs"

if [[ -d scripts/test.d ]]; then
  for stage in scripts/test.d/*.sh; do
    [[ -e $stage ]] || continue
    echo "== $(basename "$stage")"
    CGIRELAY_BUILD=$build bash "$stage"
  done
fi
echo "all tests passed"
