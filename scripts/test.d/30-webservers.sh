#!/usr/bin/env bash
# End-to-end tests through real web servers and faults around the gateway:
# private lighttpd, Apache httpd, nginx + fcgiwrap and busybox httpd instances
# on 127.0.0.1, configured from examples/, run the gateway of the main build
# as a CGI program (tests/e2e/).
set -euo pipefail
cd "$(dirname "$0")/../.."
root=$PWD
build=${CGIRELAY_BUILD:-$root/build}
export CGIRELAY_SOURCE_DIR=$root CGIRELAY_BUILD_DIR=$build CGIRELAY_BIN=$build/cgirelay
export PYTHONDONTWRITEBYTECODE=1
cd tests/e2e
exec timeout 900 python3 -m unittest discover -s . -p 'test_*.py' -v
