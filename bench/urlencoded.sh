#!/usr/bin/env bash
# URL-encoded parse + request document + XML, side by side with a Python
# peer (urllib.parse + plistlib) on the same bodies. Builds the benchmark in
# the build folder ($CGIRELAY_BUILD, default ./build) and prints both.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${CGIRELAY_BUILD:-$PWD/build}
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build" --target urlencoded_bench -j2 >/dev/null
echo "== cgirelay (C++)"
"$build/urlencoded_bench" --benchmark_repetitions=3 --benchmark_report_aggregates_only=true \
  --benchmark_min_time=0.2 "$@"
echo "== peer"
python3 bench/urlencoded_peer.py
