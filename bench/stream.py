"""Time to the first byte of a streamed response behind one lighttpd: a
body like Django's StreamingHttpResponse that yields a line, then waits a
second, three times (/ticks of tests/e2e/stream_app.py), side by side:

  stream    through cgirelay with its setting "streaming" to the WSGI
            bridge: the first line comes as soon as it is made
  whole     the same without "streaming": the bridge gathers the response,
            so the first byte comes with the last, after about 2 s
  gunicorn  the application in gunicorn (sync workers) behind lighttpd's
            mod_proxy, for context: a daemon, no process per request

For each way: the median and the 90th percentile of the time from sending
the request to the head of the response, to the first byte of the body, and
to its end, over RUNS requests, the ways taking turns request by request.
Run through bench/stream.sh."""

import argparse
import http.client
import os
import shutil
import statistics
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE = os.path.join(HERE, "..")
sys.path.insert(0, os.path.join(SOURCE, "tests", "lib"))
import webservers  # noqa: E402
from webapp import GUNICORN, start_bridge, start_gunicorn  # noqa: E402

PATH = "/ticks?n=3"
BODY = b"tick 0\ntick 1\ntick 2\n"


def timed_get(port, path):
    """(head, first byte, end) in seconds after the request was sent."""
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=60)
    try:
        t0 = time.monotonic()
        conn.request("GET", path)
        resp = conn.getresponse()
        head = time.monotonic() - t0
        body = resp.read1(65536)
        first = time.monotonic() - t0
        body += resp.read()
        end = time.monotonic() - t0
        if resp.status != 200 or body != BODY:
            raise SystemExit("%s answered %d %r" % (path, resp.status, body[:200]))
        return head, first, end
    finally:
        conn.close()


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--gateway", required=True)
    ap.add_argument("--runs", type=int, default=10)
    ap.add_argument("--ways", default="stream,whole,gunicorn")
    args = ap.parse_args()
    wanted = args.ways.split(",")
    site = webservers.Site(args.gateway, prefix="cgirelay-bench-stream-")
    daemons, web = [], None
    try:
        lib = os.path.join(site.root, "lib")
        os.makedirs(lib)
        shutil.copy(os.path.join(SOURCE, "tests", "e2e", "stream_app.py"), lib)
        os.chmod(lib, 0o755)
        daemon, port = start_bridge(site, lib, app="stream_app:app")
        daemons.append(daemon)
        for name, streaming in (("stream", True), ("whole", False)):
            site.install(name, {"remote address": "127.0.0.1", "remote port": str(port), "streaming": streaming})
        extra = []
        if "gunicorn" in wanted:
            if not os.path.exists(GUNICORN):
                raise SystemExit("stream.sh: gunicorn is not installed (scripts/install-deps.sh)")
            daemon, gport = start_gunicorn(site, lib, "stream_app:app")
            daemons.append(daemon)
            extra = ['server.modules += ("mod_proxy")',
                     '$HTTP["url"] =~ "^/ticks" {\n  proxy.server = ("" => (("host" => "127.0.0.1", '
                     '"port" => %d)))\n}' % gport]
        web = webservers.Lighttpd(site, extra=extra).start()
        ways = [("stream", "cgirelay, streaming on", "/cgi-bin/stream" + PATH),
                ("whole", "cgirelay, streaming off", "/cgi-bin/whole" + PATH),
                ("gunicorn", "gunicorn, proxied", PATH)]
        ways = [w for w in ways if w[0] in wanted]
        times = {name: [] for name, _, _ in ways}
        for _ in range(args.runs):
            for name, _, path in ways:
                times[name].append(timed_get(web.port, path))
        print("GET %s (3 lines, 1 s apart) through lighttpd (server.stream-response-body = 1), %d runs "
              "per way, %d CPUs; milliseconds after the request was sent" % (PATH, args.runs, os.cpu_count()))
        print("%-26s %10s %10s %12s %12s %10s" % ("way", "head p50", "head p90", "1st byte p50",
                                                  "1st byte p90", "end p50"))

        def pct(values, q):
            return 1000 * statistics.quantiles(values, n=10)[q - 1] if len(values) > 1 else 1000 * values[0]

        for name, label, _ in ways:
            t = times[name]
            heads, firsts, ends = [x[0] for x in t], [x[1] for x in t], [x[2] for x in t]
            print("%-26s %10.1f %10.1f %12.1f %12.1f %10.1f" % (
                label, 1000 * statistics.median(heads), pct(heads, 9), 1000 * statistics.median(firsts),
                pct(firsts, 9), 1000 * statistics.median(ends)), flush=True)
    finally:
        if web:
            web.stop()
        for daemon in daemons:
            daemon.stop()
        site.remove()


if __name__ == "__main__":
    main()
