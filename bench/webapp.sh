#!/usr/bin/env bash
# A Flask application's small GET through lighttpd, side by side with the
# floor (a print-only C program run by the same lighttpd): cgirelay + the
# WSGI bridge (python3 -m cgirelay.wsgi) with 1 and with 2 worker processes,
# the same application as a plain CGI program (wsgiref's CGIHandler: one
# Python start per request), and gunicorn (2 workers) behind lighttpd's
# mod_proxy for context. Requests per second and latency percentiles at
# concurrency 1 and 8 (wrk), the ways taking turns run by run, medians of
# the rounds (bench/webapp.py).
#
#   bench/webapp.sh [seconds per run]        (default 5)
#   CGIRELAY_BENCH_ROUNDS=5 CGIRELAY_BENCH_CONCURRENCY=1,8,32 bench/webapp.sh
#   CGIRELAY_BENCH_WAYS=floor,relay2 bench/webapp.sh
#   BASELINE=/path/to/older/cgirelay bench/webapp.sh  # also that gateway,
#                                   # in the same rounds, as "baseline"
#
# Uses the gateway of the build folder in CGIRELAY_BUILD (default build/);
# needs lighttpd, wrk, a C compiler, Debian's python3-flask and gunicorn
# (scripts/install-deps.sh).
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
build=${CGIRELAY_BUILD:-$root/build}
for tool in lighttpd wrk; do
  command -v "$tool" >/dev/null || { echo "webapp.sh: $tool is not installed" >&2; exit 1; }
done
/usr/bin/python3 -c 'import flask' 2>/dev/null || { echo "webapp.sh: python3-flask is not installed" >&2; exit 1; }
[[ -x $build/cgirelay ]] || { echo "webapp.sh: no $build/cgirelay; build first" >&2; exit 1; }
exec /usr/bin/python3 bench/webapp.py --gateway "$build/cgirelay" --seconds "${1:-5}" \
  --rounds "${CGIRELAY_BENCH_ROUNDS:-3}" --concurrency "${CGIRELAY_BENCH_CONCURRENCY:-1,8}" \
  --ways "${CGIRELAY_BENCH_WAYS:-floor,relay1,relay2,plain,gunicorn}" ${BASELINE:+--baseline "$BASELINE"}
