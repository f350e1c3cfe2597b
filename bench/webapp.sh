#!/usr/bin/env bash
# A Flask application's small GET through lighttpd, three ways side by side:
# cgirelay + the WSGI bridge (python3 -m cgirelay.wsgi) with 1 and with 2
# worker processes, and the same application as a plain CGI program
# (wsgiref's CGIHandler: one Python start per request). Requests per second
# and latency percentiles at concurrency 1, 8 and 32 (wrk).
#
#   bench/webapp.sh [seconds per run]        (default 10)
#
# Uses the gateway of the build folder in CGIRELAY_BUILD (default build/);
# needs lighttpd, wrk and Debian's python3-flask (scripts/install-deps.sh).
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
build=${CGIRELAY_BUILD:-$root/build}
for tool in lighttpd wrk; do
  command -v "$tool" >/dev/null || { echo "webapp.sh: $tool is not installed" >&2; exit 1; }
done
/usr/bin/python3 -c 'import flask' 2>/dev/null || { echo "webapp.sh: python3-flask is not installed" >&2; exit 1; }
[[ -x $build/cgirelay ]] || { echo "webapp.sh: no $build/cgirelay; build first" >&2; exit 1; }
exec /usr/bin/python3 bench/webapp.py --gateway "$build/cgirelay" --seconds "${1:-10}" \
  --concurrency "${CGIRELAY_BENCH_CONCURRENCY:-1,8,32}"
