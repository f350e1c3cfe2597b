#!/usr/bin/env bash
# Load benchmark of the gateway behind lighttpd, side by side with cgi-fcgi
# to a FastCGI responder: requests per second and latency percentiles for
# small GET requests at concurrency 1, 8 and 32 (wrk).
#
#   bench/load.sh [seconds per run]        (default 10)
#
# Uses the gateway of the build folder in CGIRELAY_BUILD (default build/);
# needs lighttpd, wrk and libfcgi-bin (scripts/install-deps.sh).
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
build=${CGIRELAY_BUILD:-$root/build}
for tool in lighttpd wrk cgi-fcgi; do
  command -v "$tool" >/dev/null || { echo "load.sh: $tool is not installed" >&2; exit 1; }
done
[[ -x $build/cgirelay ]] || { echo "load.sh: no $build/cgirelay; build first" >&2; exit 1; }
exec python3 bench/load.py --gateway "$build/cgirelay" --seconds "${1:-10}" \
  --concurrency "${CGIRELAY_BENCH_CONCURRENCY:-1,8,32}"
