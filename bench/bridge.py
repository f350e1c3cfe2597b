"""The Python side alone: python3 -m cgirelay.server (a handler answering a
small text) and python3 -m cgirelay.wsgi (a small WSGI app), each sent the
request frame of a small GET straight to its port, without the gateway or a
web server. One client process keeps `c` connections in flight, one frame
each way per connection as the gateway does. Prints requests per second
(median of the rounds) at each concurrency, and the server's processor time
per request (user + system, all its threads), which other load on the
machine disturbs less.

With --baseline REV the package of that git revision runs side by side, in
the same rounds, interleaved, with the same options (--work-dir included:
it is what a deployment gives, and it makes the current package check who
connects). Run through bench/bridge.sh.
"""

import argparse
import errno
import os
import selectors
import shutil
import socket
import statistics
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE = os.path.join(HERE, "..")
sys.path.insert(0, os.path.join(SOURCE, "python"))
from cgirelay.server import flatten  # noqa: E402

PYTHON = "/usr/bin/python3"

APP = '''
from cgirelay.server import Reply

def hello(request):
    return Reply.text("hello %s\\n" % request.field("name", "world"))

def app(environ, start_response):
    start_response("200 OK", [("Content-Type", "text/plain; charset=utf-8")])
    return [b"hello bench\\n"]
'''

# What the gateway sends for GET /cgi-bin/relay/hello?name=bench with a
# browser's usual headers.
DOCUMENT = b"""<?xml version="1.0" encoding="UTF-8"?>
<!DOCTYPE plist PUBLIC "-//Apple//DTD PLIST 1.0//EN" "http://www.apple.com/DTDs/PropertyList-1.0.dtd">
<plist version="1.0">
<dict>
\t<key>CGI-env</key>
\t<dict>
\t\t<key>SERVER_SOFTWARE</key><string>lighttpd/1.4.69</string>
\t\t<key>SERVER_NAME</key><string>127.0.0.1</string>
\t\t<key>GATEWAY_INTERFACE</key><string>CGI/1.1</string>
\t\t<key>SERVER_PROTOCOL</key><string>HTTP/1.1</string>
\t\t<key>SERVER_PORT</key><string>8080</string>
\t\t<key>REQUEST_METHOD</key><string>GET</string>
\t\t<key>PATH_INFO</key><string>/hello</string>
\t\t<key>PATH_TRANSLATED</key><string>/srv/www/hello</string>
\t\t<key>SCRIPT_NAME</key><string>/cgi-bin/relay</string>
\t\t<key>QUERY_STRING</key><string>name=bench</string>
\t\t<key>REMOTE_HOST</key><string>127.0.0.1</string>
\t\t<key>REMOTE_ADDR</key><string>127.0.0.1</string>
\t\t<key>AUTH_TYPE</key><string></string>
\t\t<key>REMOTE_USER</key><string></string>
\t\t<key>CONTENT_TYPE</key><string></string>
\t\t<key>CONTENT_LENGTH</key><string>0</string>
\t\t<key>HTTP_ACCEPT</key><string>text/html,application/xhtml+xml;q=0.9,*/*;q=0.8</string>
\t\t<key>HTTP_USER_AGENT</key><string>Mozilla/5.0 (X11; Linux x86_64; rv:120.0) Gecko/20100101 Firefox/120.0</string>
\t\t<key>HTTP_REFERER</key><string>http://127.0.0.1:8080/</string>
\t</dict>
\t<key>HTTP_COOKIE</key>
\t<dict>
\t\t<key>session</key><string>0123456789abcdef</string>
\t</dict>
\t<key>name</key>
\t<string>bench</string>
</dict>
</plist>
"""


class Server:
    """One server process of a package (python_dir) on a free port."""

    def __init__(self, python_dir, kind, tmp, label):
        self.label = "%s %s" % (kind, label)
        port_file = os.path.join(tmp, "%s-%s.port" % (kind, label))
        work = os.path.join(tmp, "work")
        os.makedirs(work, exist_ok=True)
        args = [PYTHON, "-m", "cgirelay." + kind, "--port", "0", "--port-file", port_file,
                "--work-dir", work, "--log-level", "WARNING", "benchapp:" + ("hello" if kind == "server" else "app")]
        self.proc = subprocess.Popen(args, cwd=tmp, env=dict(os.environ, PYTHONPATH=python_dir),
                                     stderr=subprocess.DEVNULL)
        deadline = time.monotonic() + 30
        while not os.path.exists(port_file):
            if time.monotonic() > deadline or self.proc.poll() is not None:
                raise SystemExit("%s did not start" % self.label)
            time.sleep(0.05)
        with open(port_file) as f:
            self.port = int(f.read())

    def cpu_seconds(self):
        with open("/proc/%d/stat" % self.proc.pid) as f:
            fields = f.read().rsplit(")", 1)[1].split()
        return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")

    def stop(self):
        self.proc.terminate()
        try:
            self.proc.wait(30)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()


def load(port, frame, concurrency, seconds):
    """(requests per second, requests) with concurrency connections in
    flight; raises when a reply is not one whole frame."""
    sel = selectors.DefaultSelector()
    address = ("127.0.0.1", port)

    def start():
        s = socket.socket()
        s.setblocking(False)
        err = s.connect_ex(address)
        if err not in (0, errno.EINPROGRESS):
            raise OSError(err, os.strerror(err))
        sel.register(s, selectors.EVENT_WRITE, [0, bytearray()])

    for _ in range(concurrency):
        start()
    done, began = 0, time.monotonic()
    end = began + seconds
    while True:
        now = time.monotonic()
        if now >= end:
            break
        for key, _ in sel.select(end - now):
            s, state = key.fileobj, key.data
            if state[0] < len(frame):
                state[0] += s.send(frame[state[0]:])
                if state[0] == len(frame):
                    sel.modify(s, selectors.EVENT_READ, state)
                continue
            chunk = s.recv(65536)
            reply = state[1]
            reply += chunk
            if not chunk or (len(reply) >= 4 and int.from_bytes(reply[:4], "big") == len(reply)):
                if not chunk:
                    raise SystemExit("the server closed without a whole reply")
                sel.unregister(s)
                s.close()
                done += 1
                start()
    elapsed = time.monotonic() - began
    for key in list(sel.get_map().values()):
        key.fileobj.close()
    sel.close()
    return done / elapsed, done


def export(rev, into):
    """The python/ folder of git revision rev, under into."""
    os.makedirs(into)
    archive = subprocess.run(["git", "-C", SOURCE, "archive", rev, "python"], capture_output=True, check=True).stdout
    subprocess.run(["tar", "-x", "-C", into], input=archive, check=True)
    return os.path.join(into, "python")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--seconds", type=float, default=5)
    ap.add_argument("--rounds", type=int, default=3)
    ap.add_argument("--concurrency", default="1,8")
    ap.add_argument("--baseline", help="a git revision whose package runs side by side")
    ap.add_argument("--kinds", default="server,wsgi")
    args = ap.parse_args()
    levels = [int(c) for c in args.concurrency.split(",")]
    tmp = tempfile.mkdtemp(prefix="cgirelay-bridge-bench-")
    servers = []
    try:
        with open(os.path.join(tmp, "benchapp.py"), "w") as f:
            f.write(APP)
        packages = [("now", os.path.join(SOURCE, "python"))]
        if args.baseline:
            packages.insert(0, (args.baseline, export(args.baseline, os.path.join(tmp, "baseline"))))
        for kind in args.kinds.split(","):
            for label, python_dir in packages:
                servers.append(Server(python_dir, kind, tmp, label))
        frame = flatten("utf8", DOCUMENT)
        results = {(s.label, c): [] for s in servers for c in levels}
        cpu = {(s.label, c): [] for s in servers for c in levels}
        for _ in range(args.rounds):
            for c in levels:
                for s in servers:
                    load(s.port, frame, c, 0.5)  # warm up
                    before = s.cpu_seconds()
                    rate, done = load(s.port, frame, c, args.seconds)
                    results[(s.label, c)].append(rate)
                    cpu[(s.label, c)].append((s.cpu_seconds() - before) / done * 1000)
        med = lambda table, label, c: statistics.median(table[(label, c)])
        heads = "".join("%12s" % ("c=%d" % c) for c in levels)
        print("%-24s %s   %s" % ("requests/s (median)", heads, "server CPU ms/request"))
        for s in servers:
            print("%-24s %s   %s" % (s.label, "".join("%12.0f" % med(results, s.label, c) for c in levels),
                                     "".join("%12.3f" % med(cpu, s.label, c) for c in levels)))
        if args.baseline:
            for kind in args.kinds.split(","):
                old, new = "%s %s" % (kind, args.baseline), "%s now" % kind
                print("%-24s %s   %s" % ("%s now/%s" % (kind, args.baseline),
                                         "".join("%11.2fx" % (med(results, new, c) / med(results, old, c))
                                                 for c in levels),
                                         "".join("%11.2fx" % (med(cpu, new, c) / med(cpu, old, c)) for c in levels)))
    finally:
        for s in servers:
            s.stop()
        shutil.rmtree(tmp, ignore_errors=True)


if __name__ == "__main__":
    main()
