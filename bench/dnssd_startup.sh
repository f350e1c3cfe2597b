#!/usr/bin/env bash
# The start-up cost of a request with and without "service": runs
# bench/dnssd_startup.py inside the test namespaces (root needed), with the
# service published and served from the peer namespace.
#
#   bench/dnssd_startup.sh [BUILD_DIR] [RUNS]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-${CGIRELAY_BUILD:-$root/build}}
runs=${2:-50}
py=$(command -v python3)
[ -x "$build/cgirelay" ] || { echo "no $build/cgirelay: build first" >&2; exit 2; }
build=$(cd "$build" && pwd)
exec bash "$root/tests/process/netns-avahi.sh" --no-install --timeout 600 --remote \
  --serve "exec $py $root/tests/lib/dnssd_case.py serve -" \
  -- "$py" "$root/bench/dnssd_startup.py" "$build/cgirelay" "$runs"
