#!/usr/bin/env bash
# The browser test: the demo's upload page in Debian's headless Chromium,
# driven by playwright-core (tests/browser/, installed from the npm registry
# at the version package-lock.json pins; the browser is never downloaded),
# with a throttled upload watched through the progress responder; then a
# Flask application's page behind the WSGI bridge, and server-sent events
# behind lighttpd, Apache and nginx.
# Screenshots go to <build>/test-output/browser/.
set -euo pipefail
cd "$(dirname "$0")/../.."
root=$PWD
build=${CGIRELAY_BUILD:-$root/build}
[[ -x /usr/bin/chromium ]] || { echo "browser: /usr/bin/chromium missing (scripts/install-deps.sh)" >&2; exit 1; }
if [[ ! -d tests/browser/node_modules/playwright-core ]]; then
  # playwright-core alone never fetches a browser.
  (cd tests/browser && npm ci --no-audit --no-fund --loglevel=error)
fi
# ctest label browser: tests/browser/run.py, then a Flask application behind
# the WSGI bridge (run_flask.py): a multiple file upload and a fetch() of JSON
# from its page; and server-sent events in an EventSource behind lighttpd,
# Apache and nginx (run_sse.py). All skip without Chromium or
# playwright-core, which the lines above make sure of.
exec ctest --test-dir "$build" --output-on-failure -L browser
