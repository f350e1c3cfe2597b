"""Script servers on several hosts: three WSGI bridges, each in a network
namespace of its own, reached from a fourth namespace where the gateway
runs, first through a "remote address" array with "failover", then behind
HAProxy with health checks. Requests keep coming while one bridge is stopped
as its service would be (SIGTERM): not one of them fails.

The namespaces, their veth links and addresses (198.18.61.0/24 to
198.18.63.0/24, the benchmarking range) are made here and removed at the
end; no route leads out of them. Needs root and network namespaces; skipped
with the reason otherwise."""

import os
import plistlib
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time
import unittest

from gateway import GATEWAY, SOURCE_DIR

HOSTS = 3
PORT = 9000
CLIENTS = 6           # gateways running at once
BEFORE_STOP = 2.0     # seconds of load before one bridge is stopped
AFTER_STOP = 3.0      # and after
PREFIX = "cgr-so-"    # namespace names: PREFIX + pid + role

APP = '''
import os, time

def application(environ, start_response):
    time.sleep(0.02)  # a request in hand when the stop comes
    body = ("host=%s q=%s" % (os.environ["SCALE_OUT_HOST"], environ["QUERY_STRING"])).encode()
    start_response("200 OK", [("Content-Type", "text/plain")])
    return [body]
'''


def unavailable():
    """Why the namespaces cannot be made here, or None."""
    if os.geteuid() != 0:
        return "needs root to make network namespaces"
    for tool in ("ip", "nsenter", "unshare"):
        if not shutil.which(tool):
            return "%s is not installed (scripts/install-deps.sh)" % tool
    probe = subprocess.run(["unshare", "--net", "true"], capture_output=True, timeout=10)
    if probe.returncode != 0:
        return "network namespaces cannot be made here: " + probe.stderr.decode(errors="replace")
    return None


def ip(*args):
    subprocess.run(["ip", *args], check=True, capture_output=True, timeout=20)


def remove_leftovers():
    """Namespaces of an earlier run whose process is gone."""
    out = subprocess.run(["ip", "netns", "list"], capture_output=True, text=True, timeout=20).stdout
    for line in out.splitlines():
        name = line.split()[0] if line.split() else ""
        if not name.startswith(PREFIX):
            continue
        pid = name[len(PREFIX):].split("-")[0]
        if pid.isdigit() and not os.path.exists("/proc/" + pid):
            subprocess.run(["ip", "netns", "del", name], capture_output=True, timeout=20)


class Network:
    """A namespace "web" joined to HOSTS namespaces "host1".."hostN" by one
    veth link each: web has 198.18.6<i>.1, host i has 198.18.6<i>.2."""

    def __init__(self):
        remove_leftovers()
        base = "%s%d-" % (PREFIX, os.getpid())
        self.web = base + "web"
        self.hosts = [base + "h%d" % i for i in range(1, HOSTS + 1)]
        self.made = []
        try:
            for ns in [self.web] + self.hosts:
                ip("netns", "add", ns)
                self.made.append(ns)
                ip("-n", ns, "link", "set", "lo", "up")
            for i, ns in enumerate(self.hosts, 1):
                ip("-n", self.web, "link", "add", "so%d" % i, "type", "veth", "peer", "name", "eth0",
                   "netns", ns)
                ip("-n", self.web, "addr", "add", "198.18.6%d.1/24" % i, "dev", "so%d" % i)
                ip("-n", ns, "addr", "add", "198.18.6%d.2/24" % i, "dev", "eth0")
                ip("-n", self.web, "link", "set", "so%d" % i, "up")
                ip("-n", ns, "link", "set", "eth0", "up")
        except BaseException:
            self.remove()
            raise

    @staticmethod
    def address(i):
        return "198.18.6%d.2" % i

    def run_in(self, ns):
        return ["nsenter", "--net=/run/netns/" + ns, "--"]

    def remove(self):
        for ns in self.made:
            for pid in subprocess.run(["ip", "netns", "pids", ns], capture_output=True, text=True,
                                      timeout=20).stdout.split():
                # Only what this test started runs there.
                try:
                    os.kill(int(pid), signal.SIGKILL)
                except ProcessLookupError:
                    pass
            subprocess.run(["ip", "netns", "del", ns], capture_output=True, timeout=20)
        self.made = []


def stop(proc, sig=signal.SIGTERM, seconds=15):
    if proc.poll() is None:
        proc.send_signal(sig)
        try:
            proc.wait(seconds)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait(10)
    return proc.returncode


@unittest.skipIf(unavailable(), unavailable())
class ScaleOut(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.mkdtemp(prefix="cgirelay-scale-out-")
        self.addCleanup(shutil.rmtree, self.tmp, True)
        os.chmod(self.tmp, 0o755)
        self.net = Network()
        self.addCleanup(self.net.remove)
        with open(os.path.join(self.tmp, "scaleapp.py"), "w") as f:
            f.write(APP)
        self.replies = os.path.join(self.tmp, "replies")
        os.mkdir(self.replies)
        self.bridges = [self.start_bridge(i) for i in range(1, HOSTS + 1)]

    def start_bridge(self, i):
        """The bridge of host i, as its service starts it (--workers), on
        the host's own address, letting in the web namespace's address."""
        ns = self.net.hosts[i - 1]
        log = open(os.path.join(self.tmp, "bridge%d.log" % i), "wb")
        self.addCleanup(log.close)
        env = {"PATH": os.environ["PATH"], "PYTHONPATH": os.path.join(SOURCE_DIR, "python"),
               "PYTHONDONTWRITEBYTECODE": "1", "SCALE_OUT_HOST": "h%d" % i}
        port_file = os.path.join(self.tmp, "port%d" % i)
        proc = subprocess.Popen(self.net.run_in(ns) + [
            sys.executable, "-m", "cgirelay.wsgi", "--host", self.net.address(i), "--port", str(PORT),
            "--port-file", port_file, "--allow-from", "198.18.6%d.1" % i, "--workers", "1",
            "--reply-dir", self.replies, "--log-level", "WARNING", "scaleapp:application"],
            cwd=self.tmp, env=env, stdin=subprocess.DEVNULL, stdout=log, stderr=log)
        self.addCleanup(stop, proc, signal.SIGKILL)
        deadline = time.monotonic() + 20
        while not os.path.exists(port_file):
            if proc.poll() is not None or time.monotonic() > deadline:
                self.fail("bridge %d did not start: %s" % (i, self.log(i)))
            time.sleep(0.05)
        return proc

    def log(self, i):
        with open(os.path.join(self.tmp, "bridge%d.log" % i), errors="replace") as f:
            return f.read()[-3000:]

    def install_gateway(self, settings):
        prog = os.path.join(self.tmp, "relay")
        shutil.copy2(GATEWAY, prog)
        work = prog + "temp"
        os.mkdir(work)
        with open(os.path.join(work, "config.plist"), "wb") as f:
            plistlib.dump(dict(settings, debug=True), f)
        return prog

    def load(self, prog, stop_one):
        """CLIENTS gateways at a time in the web namespace, for BEFORE_STOP
        seconds, then stop_one(), then AFTER_STOP seconds more; every
        result as (seconds since the start, exit status, output)."""
        results, lock = [], threading.Lock()
        start = time.monotonic()
        end = start + BEFORE_STOP + AFTER_STOP
        env = {"PATH": "/usr/bin:/bin", "GATEWAY_INTERFACE": "CGI/1.1", "REQUEST_METHOD": "GET",
               "SCRIPT_NAME": "/cgi-bin/relay", "SERVER_NAME": "web", "SERVER_PORT": "80",
               "SERVER_PROTOCOL": "HTTP/1.1", "REMOTE_ADDR": "198.18.60.9"}

        def client(n):
            k = 0
            while time.monotonic() < end:
                k += 1
                run = subprocess.run(self.net.run_in(self.net.web) + [prog],
                                     env=dict(env, QUERY_STRING="c=%d&k=%d" % (n, k)),
                                     stdin=subprocess.DEVNULL, capture_output=True, timeout=60,
                                     cwd=self.tmp)
                with lock:
                    results.append((time.monotonic() - start, run.returncode,
                                    run.stdout.decode(errors="replace"), "c=%d&k=%d" % (n, k)))

        threads = [threading.Thread(target=client, args=(n,)) for n in range(CLIENTS)]
        for t in threads:
            t.start()
        time.sleep(BEFORE_STOP)
        stopped_at = time.monotonic() - start
        stop_one()
        for t in threads:
            t.join(120)
        return results, stopped_at

    def check(self, results, stopped_at, stopped_host):
        failed = [r for r in results if r[1] != 0 or not r[2].endswith("q=" + r[3])]
        self.assertEqual(failed[:5], [], "%d of %d requests failed; bridge logs:\n%s" % (
            len(failed), len(results), "\n".join(self.log(i) for i in range(1, HOSTS + 1))))
        hosts_before = {r[2].rsplit("host=", 1)[1].split()[0] for r in results if r[0] < stopped_at}
        self.assertEqual(hosts_before, {"h%d" % i for i in range(1, HOSTS + 1)})
        # Once the stopped bridge has let its last requests go, the others
        # answer everything.
        late = [r for r in results if r[0] > stopped_at + 1.5]
        self.assertTrue(late)
        self.assertNotIn("host=h%d " % stopped_host, "".join(r[2] for r in late))
        # The bridge stopped cleanly, in the time its requests took.
        self.assertEqual(self.bridges[stopped_host - 1].wait(15), 0, self.log(stopped_host))

    def test_failover_across_hosts(self):
        prog = self.install_gateway({
            "remote address": [self.net.address(i) for i in range(1, HOSTS + 1)],
            "remote port": str(PORT), "failover": True, "timeout": "5"})
        results, stopped_at = self.load(prog, lambda: self.bridges[1].send_signal(signal.SIGTERM))
        self.check(results, stopped_at, 2)
        with open(prog + "temp/debug", errors="replace") as f:
            self.assertIn("failover: %s port %d not reached" % (self.net.address(2), PORT), f.read())

    @unittest.skipUnless(shutil.which("haproxy"), "haproxy is not installed (scripts/install-deps.sh)")
    def test_haproxy_with_health_checks(self):
        # HAProxy in the web namespace: a server that refuses is marked down
        # by its check and, for the connection that met the refusal, another
        # one is tried (retries, redispatch).
        cfg = os.path.join(self.tmp, "haproxy.cfg")
        with open(cfg, "w") as f:
            f.write("\n".join([
                "global", "  maxconn 256",
                "defaults", "  mode tcp", "  timeout connect 2s", "  timeout client 60s",
                "  timeout server 60s", "  retries 3", "  option redispatch",
                "frontend bridges", "  bind 127.0.0.1:%d" % PORT, "  default_backend hosts",
                "backend hosts", "  balance roundrobin",
            ] + ["  server h%d %s:%d check inter 200ms fall 1 rise 2" % (i, self.net.address(i), PORT)
                 for i in range(1, HOSTS + 1)]) + "\n")
        log = open(os.path.join(self.tmp, "haproxy.log"), "wb")
        self.addCleanup(log.close)
        haproxy = subprocess.Popen(self.net.run_in(self.net.web) + ["haproxy", "-db", "-f", cfg],
                                   stdin=subprocess.DEVNULL, stdout=log, stderr=log)
        self.addCleanup(stop, haproxy)
        deadline = time.monotonic() + 10
        while subprocess.run(self.net.run_in(self.net.web) + ["ss", "-Hltn", "sport = :%d" % PORT],
                             capture_output=True, text=True).stdout.strip() == "":
            self.assertIsNone(haproxy.poll(), "haproxy exited")
            self.assertLess(time.monotonic(), deadline, "haproxy is not listening")
            time.sleep(0.1)
        time.sleep(0.5)  # the first checks mark every server up
        prog = self.install_gateway({"remote address": "127.0.0.1", "remote port": str(PORT),
                                     "timeout": "5"})
        results, stopped_at = self.load(prog, lambda: self.bridges[2].send_signal(signal.SIGTERM))
        self.check(results, stopped_at, 3)


if __name__ == "__main__":
    unittest.main()
