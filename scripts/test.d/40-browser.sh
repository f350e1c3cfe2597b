#!/usr/bin/env bash
# The browser test: the demo's upload page in Debian's headless Chromium,
# driven by playwright-core (tests/browser/, installed from the npm registry
# at the version package-lock.json pins; the browser is never downloaded),
# with a throttled upload watched through the progress responder; then a
# Flask application's page behind the WSGI bridge.
# Screenshots go to <build>/test-output/browser/.
set -euo pipefail
cd "$(dirname "$0")/../.."
root=$PWD
build=${CGIRELAY_BUILD:-$root/build}
export CGIRELAY_SOURCE_DIR=$root CGIRELAY_BUILD_DIR=$build CGIRELAY_BIN=$build/cgirelay
export PYTHONDONTWRITEBYTECODE=1
[[ -x /usr/bin/chromium ]] || { echo "browser: /usr/bin/chromium missing (scripts/install-deps.sh)" >&2; exit 1; }
if [[ ! -d tests/browser/node_modules/playwright-core ]]; then
  # playwright-core alone never fetches a browser.
  (cd tests/browser && npm ci --no-audit --no-fund --loglevel=error)
fi
rc=0
timeout 600 python3 tests/browser/run.py || rc=1
# A Flask application behind the WSGI bridge: a multiple file upload and a
# fetch() of JSON from its page.
timeout 300 python3 tests/browser/run_flask.py || rc=1
exit $rc
