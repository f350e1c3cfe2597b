"""The server-sent events browser test: for lighttpd, Apache httpd and nginx
+ fcgiwrap in turn (configured from examples/), the gateway with
"streaming" on in front of the WSGI bridge serving tests/e2e/stream_app.py;
sse_test.mjs opens the application's page in headless Chromium, whose
EventSource must get each event while the stream is still open: the
application makes the next event only once the page has acknowledged the
last (an event it had to send without that says "late"). Afterwards the
work directory may hold nothing the requests made."""

import os
import shutil
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "lib"))
import webservers  # noqa: E402
from gateway import BUILD_DIR, GATEWAY, leftovers, settings  # noqa: E402
from script_server import E2E_DIR, WsgiBridge  # noqa: E402
from run import SKIP, missing_tools  # noqa: E402

SERVERS = ("lighttpd", "apache", "nginx")


def main():
    if missing_tools():
        print("skipped: %s missing (scripts/test.d/40-browser.sh installs them)" % missing_tools())
        return SKIP
    out_dir = os.path.join(BUILD_DIR, "test-output", "browser")
    site = webservers.Site(GATEWAY, prefix="cgirelay-browser-sse-")
    acks = tempfile.mkdtemp(prefix="cgirelay-sse-acks-")
    bridge = None
    rc = 0
    try:
        work = os.path.join(site.cgi_bin, "apptemp")
        bridge = WsgiBridge(site.replies, work, app="stream_app:app", app_dir=E2E_DIR)
        site.install("app", settings(bridge.port, streaming=True))
        for name in SERVERS:
            web = webservers.SERVERS[name](site)
            try:
                web.start()
                ack_dir = os.path.join(acks, name)
                os.mkdir(ack_dir)
                one = subprocess.run(["node", os.path.join(HERE, "sse_test.mjs"), name,
                                      web.url("/cgi-bin/app/page"), ack_dir, out_dir],
                                     cwd=HERE, timeout=300).returncode
            finally:
                web.stop()
            rc = rc or one
        # The gateway of the last stream ends a moment after the page closed it.
        for _ in range(100):
            if not leftovers(work):
                break
            time.sleep(0.05)
        if leftovers(work):
            print("browser test (SSE): left behind: %s" % leftovers(work), file=sys.stderr)
            rc = rc or 1
        if rc:
            print(bridge.output(), file=sys.stderr)
        return rc
    finally:
        if bridge:
            bridge.stop()
        shutil.rmtree(acks, ignore_errors=True)
        site.remove()


if __name__ == "__main__":
    sys.exit(main())
