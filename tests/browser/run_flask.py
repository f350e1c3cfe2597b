"""The Flask browser test: lighttpd on 127.0.0.1 runs the gateway with "all
headers" and "body" on, in front of the WSGI bridge serving
tests/e2e/flask_app.py; flask_test.mjs then uses the application's page in
headless Chromium. Afterwards neither the work directory nor the reply
folder may hold anything the requests made."""

import os
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "lib"))
import webservers  # noqa: E402
from gateway import BUILD_DIR, GATEWAY, leftovers, settings, settled  # noqa: E402
from script_server import WsgiBridge  # noqa: E402
from run import SKIP, missing_tools  # noqa: E402


def main():
    if missing_tools():
        print("skipped: %s missing (scripts/test.d/40-browser.sh installs them)" % missing_tools())
        return SKIP
    out_dir = os.path.join(BUILD_DIR, "test-output", "browser")
    site = webservers.Site(GATEWAY, prefix="cgirelay-browser-flask-")
    bridge = web = None
    try:
        work = os.path.join(site.cgi_bin, "apptemp")
        bridge = WsgiBridge(site.replies, work)
        site.install("app", settings(bridge.port, **{"all headers": True, "body": True}))
        web = webservers.Lighttpd(site).start()
        rc = subprocess.run(["node", os.path.join(HERE, "flask_test.mjs"), web.url("/cgi-bin/app/"), out_dir],
                            cwd=HERE, timeout=300).returncode
        left = settled(lambda: leftovers(work) + os.listdir(site.replies))
        if left:
            print("browser test (Flask): left behind: %s" % left, file=sys.stderr)
            rc = rc or 1
        if rc:
            print(bridge.output(), file=sys.stderr)
        print("screenshot in %s" % os.path.join(out_dir, "flask.png"))
        return rc
    finally:
        if web:
            web.stop()
        if bridge:
            bridge.stop()
        site.remove()


if __name__ == "__main__":
    sys.exit(main())
