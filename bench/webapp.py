"""The Flask application of the end-to-end tests (tests/e2e/flask_app.py)
behind one lighttpd, side by side with the floor of any CGI program:

  floor      the print-only C program (bench/print30.c) run by lighttpd as a
             CGI program: what a process per request cannot go below
  relay1/2   the application through cgirelay to the WSGI bridge, with 1 and
             2 worker processes
  baseline   with --baseline PATH: that (older) gateway, as relay2
  plain      the application as a plain CGI program (wsgiref's CGIHandler),
             which starts Python and imports Flask for every request
  gunicorn   the application in gunicorn (2 workers) behind lighttpd's
             mod_proxy, for context: a daemon, no process per request

All answer a small GET (/hello?name=bench, about 150 bytes of JSON; the floor
its 30 bytes) with the same Python (/usr/bin/python3). The ways take turns
run by run (wrk, ROUNDS rounds at each concurrency), so that load elsewhere
on the machine falls on all of them alike, and each is shown by the medians
of its rounds. Run through bench/webapp.sh."""

import argparse
import os
import re
import shutil
import statistics
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE = os.path.join(HERE, "..")
sys.path.insert(0, os.path.join(SOURCE, "tests", "lib"))
import webservers  # noqa: E402
from load import to_ms  # noqa: E402

PYTHON = "/usr/bin/python3"
GUNICORN = "/usr/bin/gunicorn"
PATH = "/hello?name=bench"


def wrk(url, connections, seconds):
    """(req/s, {percentile: ms}, non-2xx/3xx count, socket errors) of one
    run. The time-out is long: a plain CGI start at concurrency 8 takes
    seconds, and wrk's default of 2 s would count those as errors."""
    out = subprocess.run(["wrk", "-t", str(min(connections, 2)), "-c", str(connections), "-d", "%ds" % seconds,
                          "--timeout", "60s", "--latency", url], capture_output=True, text=True, check=True).stdout
    rps = float(re.search(r"Requests/sec:\s+([\d.]+)", out).group(1))
    pct = {p: to_ms(v) for p, v in re.findall(r"^\s+(50|90|99)%\s+(\S+)", out, re.M)}
    errors = re.search(r"Non-2xx or 3xx responses: (\d+)", out)
    socket_errors = re.search(r"Socket errors: (.*)", out)
    return rps, pct, int(errors.group(1)) if errors else 0, socket_errors.group(1) if socket_errors else ""


class Daemon:
    """A long-running server of the application, started in a process group
    of its own and stopped with it."""

    def __init__(self, args, cwd, env, log, ready):
        with open(log, "wb") as err:
            self.proc = subprocess.Popen(args, cwd=cwd, env=env, stdout=subprocess.DEVNULL, stderr=err,
                                         start_new_session=True)
        deadline = time.monotonic() + 30
        while not ready():
            if time.monotonic() > deadline or self.proc.poll() is not None:
                self.stop()
                raise SystemExit("%s did not start; see %s" % (args[0], log))
            time.sleep(0.05)

    def stop(self):
        webservers.stop(self.proc)


def start_bridge(site, lib, workers=None, app="flask_app:app"):
    """The WSGI bridge serving app from lib on a free loopback port, with
    workers worker processes (None: the bridge alone); (daemon, port)."""
    name = "bridge" if workers is None else "bridge%d" % workers
    port_file = os.path.join(site.root, name + ".port")
    args = [PYTHON, "-m", "cgirelay.wsgi", "--port", "0", "--port-file", port_file]
    if workers is not None:
        args += ["--workers", str(workers)]
    daemon = Daemon(args + ["--reply-dir", site.replies, "--log-level", "WARNING", app],
                    lib, dict(os.environ, PYTHONPATH=os.path.join(SOURCE, "python")),
                    os.path.join(site.logs, name + ".log"), lambda: os.path.exists(port_file))
    with open(port_file) as f:
        return daemon, int(f.read())


def start_gunicorn(site, lib, app="flask_app:app"):
    port = webservers.free_port()
    daemon = Daemon([PYTHON, GUNICORN, "--workers", "2", "--bind", "127.0.0.1:%d" % port, "--log-level",
                     "warning", app], lib, dict(os.environ),
                    os.path.join(site.logs, "gunicorn.log"), lambda: webservers.connects(("127.0.0.1", port)))
    return daemon, port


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
    ap.add_argument("--seconds", type=int, default=5)
    ap.add_argument("--rounds", type=int, default=3)
    ap.add_argument("--concurrency", default="1,8")
    ap.add_argument("--ways", default="floor,relay1,relay2,plain,gunicorn")
    ap.add_argument("--baseline", help="an older gateway, run as relay2 is (way \"baseline\")")
    args = ap.parse_args()
    wanted = args.ways.split(",")
    if args.baseline:
        wanted.append("baseline")

    site = webservers.Site(args.gateway, prefix="cgirelay-webapp-")
    daemons, web = [], None
    try:
        # The application where the web server's user can read it.
        lib = os.path.join(site.root, "lib")
        os.makedirs(lib)
        shutil.copy(os.path.join(SOURCE, "tests", "e2e", "flask_app.py"), lib)
        os.chmod(lib, 0o755)
        floor = os.path.join(site.cgi_bin, "floor")
        subprocess.run(["cc", "-O2", "-o", floor, os.path.join(HERE, "print30.c")], check=True)
        os.chmod(floor, 0o755)
        plain = os.path.join(site.cgi_bin, "plain")
        with open(plain, "w") as f:
            f.write("#!%s\nimport sys\nsys.path.insert(0, %r)\nfrom flask_app import app\n"
                    "from wsgiref.handlers import CGIHandler\nCGIHandler().run(app)\n" % (PYTHON, lib))
        os.chmod(plain, 0o755)
        for workers in (1, 2):
            if "relay%d" % workers not in wanted:
                continue
            daemon, port = start_bridge(site, lib, workers)
            daemons.append(daemon)
            settings = {"remote address": "127.0.0.1", "remote port": str(port), "all headers": True}
            site.install("relay%d" % workers, settings)
            if workers == 2 and args.baseline:
                newer, site.gateway_bin = site.gateway_bin, args.baseline
                site.install("baseline", settings)
                site.gateway_bin = newer
        extra = []
        if "gunicorn" in wanted:
            if not os.path.exists(GUNICORN):
                raise SystemExit("webapp.sh: gunicorn is not installed (scripts/install-deps.sh)")
            daemon, port = start_gunicorn(site, lib)
            daemons.append(daemon)
            # The application's own path, handed to gunicorn as it is.
            extra = ['server.modules += ("mod_proxy")',
                     '$HTTP["url"] =~ "^/hello" {\n  proxy.server = ("" => (("host" => "127.0.0.1", '
                     '"port" => %d)))\n}' % port]
        web = webservers.Lighttpd(site, extra=extra).start()
        ways = [
            ("floor", "print-only C program (floor)", "/cgi-bin/floor"),
            ("relay1", "cgirelay + bridge, 1 worker", "/cgi-bin/relay1" + PATH),
            ("relay2", "cgirelay + bridge, 2 workers", "/cgi-bin/relay2" + PATH),
            ("baseline", "baseline + bridge, 2 workers", "/cgi-bin/baseline" + PATH),
            ("plain", "plain CGI (CGIHandler)", "/cgi-bin/plain" + PATH),
            ("gunicorn", "gunicorn, 2 workers, proxied", PATH),
        ]
        ways = [w for w in ways if w[0] in wanted]
        size = 0
        for name, _, path in ways:
            status, _, body = webservers.http(web.url(path))
            want = b"ok" if name == "floor" else b'"hello":"bench"'
            if status != 200 or want not in body.replace(b" ", b""):
                raise SystemExit("%s does not answer: %d %r" % (name, status, body[:300]))
            if name != "floor":
                size = len(body)

        print("GET /hello?name=bench (%d-byte JSON answer; the floor: 30 bytes) through lighttpd, wrk on "
              "127.0.0.1, %d rounds of %ds per way (plain CGI: at least the concurrency in seconds), "
              "%d CPUs; medians of the rounds" % (size, args.rounds, args.seconds, os.cpu_count()))
        print("%-30s %5s %10s %9s %9s %9s %7s %8s" % ("way", "conc", "req/s", "p50 ms", "p90 ms", "p99 ms",
                                                      "errors", "x floor"))
        for c in [int(x) for x in args.concurrency.split(",")]:
            runs = {name: [] for name, _, _ in ways}
            for _ in range(args.rounds):
                for name, _, path in ways:
                    # A plain CGI request takes a good part of a second of
                    # CPU, so at concurrency c the first answers come after
                    # seconds: its runs last long enough for several rounds.
                    seconds = max(args.seconds, c) if name == "plain" else args.seconds
                    runs[name].append(wrk(web.url(path), c, seconds))
                    # CGI programs whose clients wrk has left still run; the
                    # next run must not share the CPUs with them.
                    wait_for_no_process(plain)
            floor_rps = statistics.median(r[0] for r in runs["floor"]) if "floor" in runs else 0
            for name, label, _ in ways:
                rs = runs[name]
                rps = statistics.median(r[0] for r in rs)
                pct = {p: statistics.median(r[1].get(p, 0) for r in rs) for p in ("50", "90", "99")}
                errors = sum(r[2] for r in rs)
                sock = "; ".join(r[3] for r in rs if r[3])
                print("%-30s %5d %10.1f %9.2f %9.2f %9.2f %7d %7.2fx %s" % (
                    label, c, rps, pct["50"], pct["90"], pct["99"], errors, rps / floor_rps if floor_rps else 0,
                    sock), flush=True)
    finally:
        if web:
            web.stop()
        for daemon in daemons:
            daemon.stop()
        site.remove()


if __name__ == "__main__":
    main()
