"""The browser test: lighttpd on 127.0.0.1 serves the demo's upload page
(examples/upload.html) and runs two installations of the gateway, the one
that receives uploads (/cgi-bin/cgirelay) and the progress responder
(/cgi-bin/progress, "Progressbar" on), sharing one progress folder; the
test script server stands behind the first. upload_test.mjs then drives the
page in headless Chromium. Afterwards neither work directory nor the progress
folder may hold anything the request made."""

import os
import shutil
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "lib"))
import webservers  # noqa: E402
from gateway import BUILD_DIR, GATEWAY, SOURCE_DIR, leftovers, settings  # noqa: E402
from script_server import EchoServer  # noqa: E402

SKIP = 77  # ctest's SKIP_RETURN_CODE for these runs (tests/CMakeLists.txt)


def missing_tools():
    """What of the browser and its driver is not installed here."""
    return [path for path in (os.path.join(HERE, "node_modules", "playwright-core"), "/usr/bin/chromium")
            if not os.path.exists(path)]


def main():
    if missing_tools():
        print("skipped: %s missing (scripts/test.d/40-browser.sh installs them)" % missing_tools())
        return SKIP
    out_dir = os.path.join(BUILD_DIR, "test-output", "browser")
    site = webservers.Site(GATEWAY, prefix="cgirelay-browser-")
    script = web = None
    try:
        script = EchoServer(site.replies)
        work = site.install("cgirelay", settings(
            script.port, **{"Progressbar-Folder": site.progress}))
        responder = site.install("progress", {"Progressbar": True,
                                              "Progressbar-Folder": site.progress})
        shutil.copy(os.path.join(SOURCE_DIR, "examples", "upload.html"),
                    os.path.join(site.htdocs, "upload.html"))
        web = webservers.Lighttpd(site).start()
        rc = subprocess.run(["node", os.path.join(HERE, "upload_test.mjs"), web.url(""), out_dir],
                            cwd=HERE, timeout=300).returncode
        left = leftovers(work) + leftovers(responder) + os.listdir(site.progress)
        if left:
            print("browser test: left behind: %s" % left, file=sys.stderr)
            rc = rc or 1
        print("screenshots in %s" % out_dir)
        return rc
    finally:
        if web:
            web.stop()
        if script:
            script.stop()
        site.remove()


if __name__ == "__main__":
    sys.exit(main())
