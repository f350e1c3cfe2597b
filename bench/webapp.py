"""The Flask application of the end-to-end tests (tests/e2e/flask_app.py)
behind lighttpd: through cgirelay to the WSGI bridge with 1 and 2 workers,
and run as a plain CGI program by wsgiref's CGIHandler, which starts Python
and imports Flask for every request. All three answer the same small GET
(/hello?name=bench, about 150 bytes of JSON), with the same Python
(/usr/bin/python3). Run through bench/webapp.sh."""

import argparse
import os
import shutil
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE = os.path.join(HERE, "..")
sys.path.insert(0, os.path.join(SOURCE, "tests", "lib"))
import webservers  # noqa: E402
from load import to_ms  # noqa: E402

PYTHON = "/usr/bin/python3"


def wrk(url, connections, seconds):
    """(req/s, {percentile: ms}, non-2xx/3xx count, socket errors) of one
    run. The time-out is long: a plain CGI start at concurrency 32 takes
    seconds, and wrk's default of 2 s would count those as errors."""
    import re
    out = subprocess.run(["wrk", "-t", str(min(connections, 2)), "-c", str(connections), "-d", "%ds" % seconds,
                          "--timeout", "60s", "--latency", url], capture_output=True, text=True, check=True).stdout
    rps = float(re.search(r"Requests/sec:\s+([\d.]+)", out).group(1))
    pct = {p: to_ms(v) for p, v in re.findall(r"^\s+(50|90|99)%\s+(\S+)", out, re.M)}
    errors = re.search(r"Non-2xx or 3xx responses: (\d+)", out)
    socket_errors = re.search(r"Socket errors: (.*)", out)
    return rps, pct, int(errors.group(1)) if errors else 0, socket_errors.group(1) if socket_errors else ""


class Bridge:
    def __init__(self, site, lib, workers):
        port_file = os.path.join(site.root, "bridge%d.port" % workers)
        self.proc = subprocess.Popen(
            [PYTHON, "-m", "cgirelay.wsgi", "--port", "0", "--port-file", port_file, "--workers", str(workers),
             "--reply-dir", site.replies, "--log-level", "WARNING", "flask_app:app"],
            cwd=lib, env=dict(os.environ, PYTHONPATH=os.path.join(SOURCE, "python")))
        deadline = time.monotonic() + 30
        while not os.path.exists(port_file):
            if time.monotonic() > deadline or self.proc.poll() is not None:
                raise SystemExit("the bridge did not start")
            time.sleep(0.05)
        with open(port_file) as f:
            self.port = int(f.read())

    def stop(self):
        self.proc.terminate()
        self.proc.wait(10)


def wait_for_no_process(script, seconds=120):
    """Waits until no process runs script (read from /proc)."""
    deadline = time.monotonic() + seconds
    needle = script.encode()
    while time.monotonic() < deadline:
        busy = False
        for pid in os.listdir("/proc"):
            if pid.isdigit():
                try:
                    with open("/proc/%s/cmdline" % pid, "rb") as f:
                        busy = needle in f.read()
                except OSError:
                    continue
                if busy:
                    break
        if not busy:
            return
        time.sleep(0.2)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--gateway", required=True)
    ap.add_argument("--seconds", type=int, default=10)
    ap.add_argument("--concurrency", default="1,8,32")
    args = ap.parse_args()

    site = webservers.Site(args.gateway, prefix="cgirelay-webapp-")
    bridges, web = [], None
    try:
        # The application where the web server's user can read it.
        lib = os.path.join(site.root, "lib")
        os.makedirs(lib)
        shutil.copy(os.path.join(SOURCE, "tests", "e2e", "flask_app.py"), lib)
        os.chmod(lib, 0o755)
        plain = os.path.join(site.cgi_bin, "plain")
        with open(plain, "w") as f:
            f.write("#!%s\nimport sys\nsys.path.insert(0, %r)\nfrom flask_app import app\n"
                    "from wsgiref.handlers import CGIHandler\nCGIHandler().run(app)\n" % (PYTHON, lib))
        os.chmod(plain, 0o755)
        for workers in (1, 2):
            bridge = Bridge(site, lib, workers)
            bridges.append(bridge)
            site.install("relay%d" % workers, {"remote address": "127.0.0.1", "remote port": str(bridge.port),
                                               "all headers": True})
        web = webservers.Lighttpd(site).start()
        runs = [("relay1", "cgirelay + bridge, 1 worker"), ("relay2", "cgirelay + bridge, 2 workers"),
                ("plain", "plain CGI (CGIHandler)")]
        for name, _ in runs:
            status, _, body = webservers.http(web.url("/cgi-bin/%s/hello?name=bench" % name))
            if status != 200 or b'"hello":"bench"' not in body.replace(b" ", b""):
                raise SystemExit("%s does not answer: %d %r" % (name, status, body[:300]))

        print("GET /hello?name=bench (%d-byte JSON answer) of a Flask app through lighttpd, %ds per run "
              "(plain CGI: at least the concurrency in seconds), wrk on 127.0.0.1, %d CPUs"
              % (len(body), args.seconds, os.cpu_count()))
        print("%-30s %5s %10s %9s %9s %9s %7s %8s" % ("way", "conc", "req/s", "p50 ms", "p90 ms", "p99 ms",
                                                      "errors", "x plain"))
        for c in [int(x) for x in args.concurrency.split(",")]:
            results = {}
            for name, label in runs:
                # A plain CGI request takes a good part of a second of CPU, so
                # at concurrency c the first answers come after seconds: its
                # runs last long enough for several rounds.
                seconds = max(args.seconds, c) if name == "plain" else args.seconds
                rps, pct, errors, sock = wrk(web.url("/cgi-bin/%s/hello?name=bench" % name), c, seconds)
                results[name] = (label, rps, pct, errors, sock)
                # CGI programs whose clients wrk has left still run; the next
                # run must not share the CPUs with them.
                wait_for_no_process(plain)
            for name, _ in runs:
                label, rps, pct, errors, sock = results[name]
                print("%-30s %5d %10.1f %9.2f %9.2f %9.2f %7d %7.1fx %s" % (
                    label, c, rps, pct.get("50", 0), pct.get("90", 0), pct.get("99", 0), errors,
                    rps / results["plain"][1] if results["plain"][1] else 0, sock), flush=True)
    finally:
        if web:
            web.stop()
        for bridge in bridges:
            bridge.stop()
        site.remove()


if __name__ == "__main__":
    main()
