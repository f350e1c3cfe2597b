#!/usr/bin/env bash
# The Python script server and WSGI bridge alone: a small GET's request frame
# sent straight to their port by one client process, at concurrency 1 and 8;
# requests per second, median of the rounds.
#
#   bench/bridge.sh [seconds per run] [git revision to compare with]
#
# With a revision, that revision's python/ package runs side by side in the
# same rounds (e.g. bench/bridge.sh 5 main). Then the peak memory of the
# script server while 24 connections hold 8 MiB frames (bench/bridge_memory.py).
set -euo pipefail
cd "$(dirname "$0")/.."
args=(--seconds "${1:-5}" --concurrency "${CGIRELAY_BENCH_CONCURRENCY:-1,8}")
[[ -n ${2:-} ]] && args+=(--baseline "$2")
/usr/bin/python3 bench/bridge.py "${args[@]}"
/usr/bin/python3 bench/bridge_memory.py ${2:+--baseline "$2"}
