"""Deploying a WSGI application behind the built gateway without a failed
request: a steady stream of requests through the gateway while the bridge
reloads its code (SIGHUP), and while one of two bridges behind "failover"
is stopped and started again."""

import os
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time
import unittest

from gateway import Gateway, SOURCE_DIR, settings

APP = ("import os, time\n"
       "VERSION = open(os.path.join(os.path.dirname(__file__), 'version')).read().strip()\n"
       "def app(environ, start_response):\n"
       "    time.sleep(0.05)\n"
       "    start_response('200 OK', [('Content-Type', 'text/plain')])\n"
       "    return [('%s %s' % (VERSION, environ.get('QUERY_STRING', ''))).encode()]\n")

GET = {"REQUEST_METHOD": "GET"}


class Bridge:
    """python3 -m cgirelay.wsgi running APP from a folder of its own."""

    def __init__(self, version, port=0, options=()):
        self.folder = os.path.realpath(tempfile.mkdtemp(prefix="cgirelay-deploy-"))
        with open(os.path.join(self.folder, "vapp.py"), "w") as f:
            f.write(APP)
        self.set_version(version)
        self.options = list(options)
        self.port = port
        self.proc = None
        self.start()

    def set_version(self, version):
        with open(os.path.join(self.folder, "version"), "w") as f:
            f.write(version)

    def start(self):
        port_file = os.path.join(self.folder, "port")
        if os.path.exists(port_file):
            os.unlink(port_file)
        env = dict(os.environ, PYTHONPATH=os.path.join(SOURCE_DIR, "python"))
        self.log = open(os.path.join(self.folder, "log"), "ab")
        self.proc = subprocess.Popen([sys.executable, "-m", "cgirelay.wsgi", "--port", str(self.port),
                                      "--port-file", port_file] + self.options + ["vapp:app"],
                                     cwd=self.folder, env=env, stderr=self.log)
        deadline = time.monotonic() + 20
        while not os.path.exists(port_file):
            if self.proc.poll() is not None or time.monotonic() > deadline:
                raise AssertionError("the bridge did not start: " + self.log_text())
            time.sleep(0.02)
        with open(port_file) as f:
            self.port = int(f.read())

    def stop(self):
        self.proc.send_signal(signal.SIGTERM)
        status = self.proc.wait(30)
        self.log.close()
        return status

    def log_text(self):
        with open(os.path.join(self.folder, "log"), "rb") as f:
            return f.read().decode("utf-8", "replace")

    def close(self):
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait()
        self.log.close()
        shutil.rmtree(self.folder, ignore_errors=True)


class Stream:
    """Clients sending requests through the gateway one after another, each
    with its own number, until stopped (and at most `limit` in all)."""

    def __init__(self, gateway, clients=2, limit=3000):
        self.gateway, self.limit = gateway, limit
        self.results = []  # (number, status, stdout)
        self.lock = threading.Lock()
        self.done = threading.Event()
        self.threads = [threading.Thread(target=self.run) for _ in range(clients)]
        for t in self.threads:
            t.start()

    def run(self):
        while not self.done.is_set():
            with self.lock:
                n = len(self.results)
                if n >= self.limit:
                    return
                self.results.append(None)
            res = self.gateway.run(dict(GET, QUERY_STRING=str(n)), timeout=60)
            with self.lock:
                self.results[n] = (n, res.status, res.stdout)

    def wait_for(self, count, seconds=60):
        deadline = time.monotonic() + seconds
        while time.monotonic() < deadline:
            with self.lock:
                if sum(r is not None for r in self.results) >= count:
                    return
            time.sleep(0.01)
        raise AssertionError("fewer than %d requests in %g s" % (count, seconds))

    def stop(self):
        self.done.set()
        for t in self.threads:
            t.join(120)
        return [r for r in self.results if r is not None]

    def failures(self):
        out = []
        for n, status, stdout in self.stop():
            if status != 0 or not stdout.startswith(b"Status: 200 OK") or not stdout.endswith(b" %d" % n):
                out.append((n, status, stdout[:200]))
        return out


def version_of(stdout):
    return stdout.split(b"\r\n\r\n", 1)[1].split(b" ")[0]


class Deploy(unittest.TestCase):
    def bridge(self, *args, **kwargs):
        b = Bridge(*args, **kwargs)
        self.addCleanup(b.close)
        return b

    def test_reload_under_a_steady_stream(self):
        # (workers): one under the supervisor, and several.
        for workers in ("1", "3"):
            with self.subTest(workers=workers):
                bridge = self.bridge("v1", options=["--workers", workers])
                with Gateway(settings(bridge.port)) as gw:
                    stream = Stream(gw)
                    stream.wait_for(50)
                    bridge.set_version("v2")
                    bridge.proc.send_signal(signal.SIGHUP)
                    stream.wait_for(150)
                    bridge.set_version("v3")
                    bridge.proc.send_signal(signal.SIGHUP)
                    stream.wait_for(250)
                    failed = stream.failures()
                    results = stream.stop()
                self.assertEqual(failed, [], bridge.log_text())
                versions = [version_of(out) for _, _, out in results]
                # Each version in turn, and the last one at the end.
                self.assertEqual(versions[0], b"v1")
                self.assertIn(b"v2", versions)
                self.assertEqual(versions[-1], b"v3")
                self.assertEqual(bridge.proc.poll(), None)
                self.assertEqual(bridge.stop(), 0)
                self.assertEqual(bridge.log_text().count("new workers serving"), 2)

    def test_restart_of_one_of_two_bridges_behind_failover(self):
        # One bridge as a single process and one with workers: each is
        # stopped and started again in turn, on the same port.
        bridges = [self.bridge("a"), self.bridge("b", options=["--workers", "2"])]
        config = settings(0, failover=True)
        config["remote port"] = [str(b.port) for b in bridges]
        with Gateway(config) as gw:
            # Four at a time: a stop always finds requests in hand.
            stream = Stream(gw, clients=4)
            stream.wait_for(40)
            for i, bridge in enumerate(bridges):
                self.assertEqual(bridge.stop(), 0, bridge.log_text())
                stream.wait_for(len(stream.results) + 20)
                bridge.start()
                stream.wait_for(len(stream.results) + 40)
            failed = stream.failures()
            results = stream.stop()
        self.assertEqual(failed, [], "\n".join(b.log_text() for b in bridges))
        self.assertGreater(len(results), 150)
        self.assertEqual({version_of(out) for _, _, out in results}, {b"a", b"b"})


if __name__ == "__main__":
    unittest.main()
