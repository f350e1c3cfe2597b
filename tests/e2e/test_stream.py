"""Streamed replies behind lighttpd, Apache httpd and nginx + fcgiwrap, each
configured from examples/: a WSGI application (stream_app.py) run by the
WSGI bridge answers with server-sent events and other bodies of unknown
length, and the gateway (setting "streaming") relays them as they come.
Prints the time to the first byte of each stream."""

import http.client
import os
import shutil
import tempfile
import time
import unittest

import webservers
from gateway import GATEWAY, leftovers, settings
from script_server import E2E_DIR, WsgiBridge


def open_stream(port, path, timeout=30):
    """(connection, response, seconds to the response's head) of a GET."""
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=timeout)
    t0 = time.monotonic()
    conn.request("GET", path)
    resp = conn.getresponse()
    return conn, resp, t0


def read_until(resp, want, seconds=20):
    """Reads the body as it comes until it holds want; returns what came."""
    data = b""
    deadline = time.monotonic() + seconds
    while want not in data and time.monotonic() < deadline:
        piece = resp.read1(65536)
        if not piece:
            break
        data += piece
    return data


class StreamCase:
    SERVER = None  # a webservers.WebServer class

    @classmethod
    def setUpClass(cls):
        cls.site = webservers.Site(GATEWAY, prefix="cgirelay-stream-")
        cls.addClassCleanup(cls.site.remove)
        cls.work = os.path.join(cls.site.cgi_bin, "apptemp")
        cls.bridge = WsgiBridge(cls.site.replies, cls.work, app="stream_app:app", app_dir=E2E_DIR)
        cls.addClassCleanup(cls.bridge.stop)
        cls.site.install("app", settings(cls.bridge.port, debug=True, streaming=True))
        cls.web = cls.SERVER(cls.site)
        cls.addClassCleanup(cls.web.stop)
        cls.web.start()

    def setUp(self):
        self.tmp = tempfile.mkdtemp(prefix="cgirelay-stream-acks-")
        os.chmod(self.tmp, 0o777)  # the browser's acknowledgements come through the bridge
        self.addCleanup(shutil.rmtree, self.tmp, True)

    def log(self):
        with open(os.path.join(self.work, "debug"), errors="replace") as f:
            return f.read()

    def wait_nothing_left(self):
        # The gateway ends a moment after the client has its last byte.
        for _ in range(100):
            if not leftovers(self.work):
                break
            time.sleep(0.05)
        self.assertEqual(leftovers(self.work), [])

    def test_events_arrive_one_by_one(self):
        # Event i+1 is made only once the client has event i (or after 5 s,
        # marked late): a server that holds events back makes them late.
        n = 4
        conn, resp, t0 = open_stream(self.web.port, "/cgi-bin/app/events?n=%d&ack=%s" % (n, self.tmp))
        first = None
        got = b""
        for i in range(n):
            got += read_until(resp, b"data: event %d" % i)
            self.assertIn(b"data: event %d" % i, got)
            if first is None:
                first = time.monotonic() - t0
            open(os.path.join(self.tmp, str(i)), "w").close()
        got += resp.read()
        conn.close()
        self.assertEqual(resp.status, 200)
        self.assertEqual(resp.getheader("Content-Type"), "text/event-stream")
        self.assertIsNone(resp.getheader("Content-Length"))
        self.assertNotIn(b"late", got)
        self.assertEqual(got.count(b"data: event"), n)
        print("\n%s: first event after %.1f ms" % (self.SERVER.name, first * 1000))
        self.wait_nothing_left()
        self.assertIn("stream ended:", self.log())

    def test_client_gone_closes_the_application_body(self):
        mark = os.path.join(self.tmp, "closed")
        conn, resp, _ = open_stream(self.web.port, "/cgi-bin/app/forever?mark=" + mark)
        self.assertIn(b"again", read_until(resp, b"again"))
        gone = time.monotonic()
        conn.sock.close()
        conn.close()
        for _ in range(200):
            if os.path.exists(mark):
                break
            time.sleep(0.05)
        self.assertTrue(os.path.exists(mark), "the application's body was not closed within 10 s")
        print("\n%s: body closed %.2f s after the client left" % (self.SERVER.name, time.monotonic() - gone))
        self.wait_nothing_left()


class StreamThroughLighttpd(StreamCase, unittest.TestCase):
    SERVER = webservers.Lighttpd

    def test_streaming_response_first_byte_within_a_second(self):
        # A body like Django's StreamingHttpResponse, a line a second: the
        # first line is here long before the last is made.
        conn, resp, t0 = open_stream(self.web.port, "/cgi-bin/app/ticks?n=3")
        first = read_until(resp, b"tick 0\n")
        ttfb = time.monotonic() - t0
        rest = resp.read()
        total = time.monotonic() - t0
        conn.close()
        self.assertEqual(first + rest, b"tick 0\ntick 1\ntick 2\n")
        self.assertLess(ttfb, 1.0)
        self.assertGreater(total, 1.9)
        print("\nlighttpd: first byte of a 3 s StreamingHttpResponse after %.1f ms" % (ttfb * 1000))

    def test_application_failing_midway_cuts_the_stream(self):
        conn, resp, _ = open_stream(self.web.port, "/cgi-bin/app/fails")
        body = b""
        try:
            body = resp.read()
        except http.client.IncompleteRead as e:
            body = e.partial
        conn.close()
        self.assertEqual(body, b"one piece\n")
        for _ in range(100):
            if "stream cut short" in self.log():
                break
            time.sleep(0.05)
        self.assertIn("stream cut short: the script server closed the connection after", self.log())
        self.wait_nothing_left()


class StreamThroughApache(StreamCase, unittest.TestCase):
    SERVER = webservers.Apache


class StreamThroughNginx(StreamCase, unittest.TestCase):
    SERVER = webservers.Nginx


if __name__ == "__main__":
    unittest.main()
