"""Streamed replies through the built gateway (setting "streaming"): the
offer in the document, pieces reaching standard output one by one, and the
ways a stream ends: its end chunk, a cut by the script server, the web
server's signal, the client gone. The script server is a test server that
sends what each test says, or cgirelay.server with Reply.stream."""

import os
import select
import signal
import struct
import threading
import time
import unittest

from gateway import Gateway
from script_server import ScriptServer, flatten

HEAD = b"Status: 200 OK\r\nContent-Type: text/event-stream\r\n\r\n"
GET = {"REQUEST_METHOD": "GET", "QUERY_STRING": "", "SCRIPT_NAME": "/cgi-bin/gate"}
END = b"\0\0\0\0"


def chunk(data):
    return struct.pack(">I", len(data)) + data


def conf(port, **extra):
    d = {"debug": True, "remote address": "127.0.0.1", "remote port": str(port), "timeout": "5",
         "streaming": True}
    d.update(extra)
    return d


def read_until(stream, want, seconds=10):
    """Reads the gateway's standard output until it holds want (bytes) or
    ends; returns what was read."""
    data = b""
    deadline = time.monotonic() + seconds
    while want not in data and time.monotonic() < deadline:
        ready, _, _ = select.select([stream], [], [], max(0, deadline - time.monotonic()))
        if not ready:
            break
        got = os.read(stream.fileno(), 65536)
        if not got:
            break
        data += got
    return data


class Offer(unittest.TestCase):
    # The legacy program reads no "streaming" (test_legacy.py).
    def test_document_offers_a_stream_only_with_the_setting(self):
        for setting in (True, False):
            with self.subTest(setting), ScriptServer() as srv, Gateway(conf(srv.port, streaming=setting)) as gw:
                res = gw.run(GET)
                self.assertEqual(res.status, 0, res.log)
                env = srv.requests[0].document["CGI-env"]
                self.assertEqual(env.get("reply-stream"), 1 if setting else None)

    def test_strm_reply_without_the_setting_writes_nothing(self):
        # The frame alone is a type the gateway does not know; with its
        # chunks after it, a frame with trailing bytes.
        rows = [(flatten("strm", HEAD), "Bad type. Will return null."),
                (flatten("strm", HEAD) + chunk(b"data: 1\n\n") + END, "err=-2763")]
        for reply, line in rows:
            with self.subTest(line), ScriptServer(reply=reply) as srv, \
                    Gateway(conf(srv.port, streaming=False)) as gw:
                res = gw.run(GET)
            self.assertEqual((res.status, res.stdout), (0, b""), res.log)
            self.assertIn(line, res.log)


class Relay(unittest.TestCase):
    def run_stream(self, steps, env=GET, seconds=20):
        """Runs one request against a script server doing steps; returns the
        gateway process, the script server and the gateway's workspace (the
        caller reads and waits)."""
        srv = ScriptServer(reply=steps, mode="steps").__enter__()
        self.addCleanup(srv.stop)
        gw = Gateway(conf(srv.port))
        self.addCleanup(gw.close)
        proc = gw.spawn(env)
        self.addCleanup(proc.stdout.close)
        self.addCleanup(lambda: proc.poll() is None and proc.kill())
        return proc, srv, gw

    def test_pieces_arrive_one_by_one(self):
        # The script server sends each piece only once the gateway has
        # written the one before to its standard output.
        seen = threading.Event()
        progress = []

        def wait_seen():
            ok = seen.wait(10)
            seen.clear()
            progress.append(ok)

        events = [b"data: %d\n\n" % i for i in range(3)]
        steps = [flatten("strm", HEAD), wait_seen]
        for e in events:
            steps += [chunk(e), wait_seen]
        steps.append(END)
        proc, srv, gw = self.run_stream(steps)
        out = b""
        for want in [HEAD] + events:
            out += read_until(proc.stdout, want)
            self.assertIn(want, out)
            seen.set()
        out += proc.stdout.read()
        self.assertEqual(proc.wait(10), 0, gw.log())
        self.assertEqual(out, HEAD + b"".join(events))
        self.assertEqual(progress, [True] * 4)
        self.assertIn("stream ended: %d bytes relayed" % len(out), gw.log())
        self.assertEqual(gw.files(), [])

    def test_cut_short_stream(self):
        rows = [("closed", "close", "the script server closed the connection after"),
                ("reset", "reset", "read error 104 after")]
        for name, how, line in rows:
            with self.subTest(name):
                proc, srv, gw = self.run_stream([flatten("strm", HEAD), chunk(b"data: 1\n\n"), 0.2, how])
                out = proc.stdout.read()
                self.assertEqual(proc.wait(10), 217, gw.log())
                self.assertEqual(out, HEAD + b"data: 1\n\n")
                self.assertIn("stream cut short: " + line, gw.log())
                self.assertEqual(gw.files(), [])

    def test_web_server_ends_the_gateway(self):
        # As lighttpd does when the client goes away: SIGTERM while the
        # script server is silent. The gateway ends at once and hangs up.
        proc, srv, gw = self.run_stream([flatten("strm", HEAD), chunk(b"data: 1\n\n")])
        self.assertIn(b"data: 1", read_until(proc.stdout, b"data: 1"))
        sent = time.monotonic()
        proc.send_signal(signal.SIGTERM)
        self.assertEqual(proc.wait(10), 80, gw.log())
        self.assertIn("stream: the web server ended the gateway after", gw.log())
        for _ in range(50):
            if srv.peer_closed:
                break
            time.sleep(0.1)
        self.assertIsNotNone(srv.peer_closed, "the script server still holds the connection")
        self.assertLess(srv.peer_closed - sent, 3)
        self.assertEqual(gw.files(), [])

    def test_client_gone_while_the_script_server_is_silent(self):
        # The reader of standard output goes away (fcgiwrap closing the
        # pipe): the gateway notices without writing, ends with EPIPE and
        # hangs up on the script server.
        proc, srv, gw = self.run_stream([flatten("strm", HEAD), chunk(b"data: 1\n\n")])
        self.assertIn(b"data: 1", read_until(proc.stdout, b"data: 1"))
        closed = time.monotonic()
        proc.stdout.close()
        self.assertEqual(proc.wait(10), 32, gw.log())
        self.assertIn("stream: standard output closed (errno 32)", gw.log())
        for _ in range(50):
            if srv.peer_closed:
                break
            time.sleep(0.1)
        self.assertIsNotNone(srv.peer_closed)
        self.assertLess(srv.peer_closed - closed, 3)


if __name__ == "__main__":
    unittest.main()
