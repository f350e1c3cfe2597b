#!/usr/bin/env bash
# Time to the first byte of a streamed response (a StreamingHttpResponse-like
# body, a line a second) behind lighttpd: cgirelay with "streaming" on, the
# same with it off, and gunicorn behind lighttpd's mod_proxy for context
# (bench/stream.py).
#
#   bench/stream.sh [runs per way]        (default 10; each run takes 2 s)
#
# Uses the gateway of the build folder in CGIRELAY_BUILD (default build/);
# needs lighttpd and gunicorn (scripts/install-deps.sh).
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
build=${CGIRELAY_BUILD:-$root/build}
command -v lighttpd >/dev/null || { echo "stream.sh: lighttpd is not installed" >&2; exit 1; }
[[ -x $build/cgirelay ]] || { echo "stream.sh: no $build/cgirelay; build first" >&2; exit 1; }
exec /usr/bin/python3 bench/stream.py --gateway "$build/cgirelay" --runs "${1:-10}" \
  --ways "${CGIRELAY_BENCH_WAYS:-stream,whole,gunicorn}"
