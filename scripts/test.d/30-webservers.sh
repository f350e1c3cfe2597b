#!/usr/bin/env bash
# End-to-end tests through real web servers and faults around the gateway:
# private lighttpd, Apache httpd, nginx + fcgiwrap and busybox httpd instances
# on 127.0.0.1, configured from examples/, run the gateway of the main build
# as a CGI program (tests/e2e/, ctest label e2e).
# ctest sets the paths of the build and the checkout (tests/CMakeLists.txt).
set -euo pipefail
cd "$(dirname "$0")/../.."
root=$PWD
build=${CGIRELAY_BUILD:-$root/build}
exec ctest --test-dir "$build" --output-on-failure -L e2e
