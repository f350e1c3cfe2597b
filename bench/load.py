"""Load benchmark: small GET requests through lighttpd to the gateway, side
by side with the same load through cgi-fcgi (libfcgi-bin), the FastCGI
project's CGI-to-FastCGI bridge, to a FastCGI responder. Both bridges are
CGI programs that lighttpd starts once per request and that pass the request
on to a long-running application over a TCP connection on loopback; both
applications answer the same small page (bench/peers.py).

Prints requests per second and latency percentiles (wrk) at each
concurrency. Run through bench/load.sh.
"""

import argparse
import os
import re
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "lib"))
import webservers  # noqa: E402


class Peer:
    def __init__(self, kind):
        self.proc = subprocess.Popen([sys.executable, os.path.join(HERE, "peers.py"), kind],
                                     stdout=subprocess.PIPE)
        self.port = int(self.proc.stdout.readline())

    def stop(self):
        self.proc.kill()
        self.proc.wait()
        self.proc.stdout.close()


def to_ms(text):
    m = re.match(r"([\d.]+)(us|ms|s)", text)
    value, unit = float(m.group(1)), m.group(2)
    return value / 1000 if unit == "us" else value * 1000 if unit == "s" else value


def wrk(url, connections, seconds):
    out = subprocess.run(["wrk", "-t", str(min(connections, 2)), "-c", str(connections),
                          "-d", "%ds" % seconds, "--latency", url],
                         capture_output=True, text=True, check=True).stdout
    rps = float(re.search(r"Requests/sec:\s+([\d.]+)", out).group(1))
    pct = {p: to_ms(v) for p, v in re.findall(r"^\s+(50|90|99)%\s+(\S+)", out, re.M)}
    errors = re.search(r"Non-2xx or 3xx responses: (\d+)", out)
    socket_errors = re.search(r"Socket errors: (.*)", out)
    return rps, pct, int(errors.group(1)) if errors else 0, socket_errors.group(1) if socket_errors else ""


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--gateway", required=True)
    ap.add_argument("--seconds", type=int, default=10)
    ap.add_argument("--concurrency", default="1,8,32")
    args = ap.parse_args()

    site = webservers.Site(args.gateway, prefix="cgirelay-bench-")
    relay_app, fcgi_app, web = Peer("relay"), Peer("fcgi"), None
    try:
        site.install("relay", {"remote address": "127.0.0.1", "remote port": str(relay_app.port)})
        # cgi-fcgi reads its own command line from the file it is started
        # for, so the bridge needs no shell in between.
        bridge = os.path.join(site.cgi_bin, "fcgi")
        with open(bridge, "w") as f:
            f.write("#!/usr/bin/cgi-fcgi -f\n-bind -connect 127.0.0.1:%d\n" % fcgi_app.port)
        os.chmod(bridge, 0o755)
        web = webservers.Lighttpd(site).start()

        for name in ("relay", "fcgi"):
            status, _, body = webservers.http(web.url("/cgi-bin/%s?probe=1" % name))
            if status != 200 or b"hello" not in body:
                raise SystemExit("%s does not answer: %d %r" % (name, status, body[:200]))

        print("GET of a %s-byte page through lighttpd, %ds per run, wrk on 127.0.0.1"
              % (len(body), args.seconds))
        print("%-26s %5s %10s %9s %9s %9s %7s" % ("bridge", "conc", "req/s", "p50 ms", "p90 ms",
                                                 "p99 ms", "errors"))
        for c in [int(x) for x in args.concurrency.split(",")]:
            for name, label in (("relay", "cgirelay"), ("fcgi", "cgi-fcgi (libfcgi-bin)")):
                rps, pct, errors, sock = wrk(web.url("/cgi-bin/%s?a=1&b=2" % name), c, args.seconds)
                print("%-26s %5d %10.1f %9.2f %9.2f %9.2f %7d %s" % (
                    label, c, rps, pct.get("50", 0), pct.get("90", 0), pct.get("99", 0), errors, sock),
                    flush=True)
    finally:
        if web:
            web.stop()
        relay_app.stop()
        fcgi_app.stop()
        site.remove()


if __name__ == "__main__":
    main()
