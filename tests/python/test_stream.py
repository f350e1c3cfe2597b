"""Streamed replies from cgirelay.server (Reply.stream) and cgirelay.wsgi
(a response of unknown length), read over loopback as the gateway reads
them: the head frame, then chunks as they are made, then the end chunk; a
gateway that goes away closes the application's generator."""

import contextlib
import os
import plistlib
import shutil
import socket
import struct
import sys
import tempfile
import threading
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "python"))
sys.path.insert(0, os.path.join(HERE, "..", "lib"))
from cgirelay import server, wsgi  # noqa: E402
from cgirelay.server import Reply, flatten, unflatten  # noqa: E402
from script_client import serving  # noqa: E402

HEAD = b"Status: 200 OK\r\nContent-Type: text/event-stream\r\n\r\n"


def request(stream=True, path="/"):
    env = {"REQUEST_METHOD": "GET", "SCRIPT_NAME": "/cgi-bin/relay", "PATH_INFO": path}
    if stream:
        env["reply-stream"] = 1
    return flatten("utf8", plistlib.dumps({"CGI-env": env}))


class Reader:
    """The gateway's side of one exchange: sends the request, then reads the
    reply frame and, for a "strm" reply, its chunks one at a time."""

    def __init__(self, port, frame, timeout=10):
        self.sock = socket.create_connection(("127.0.0.1", port), timeout=timeout)
        self.sock.sendall(frame)
        reply = server.read_frame(self.sock, deadline=time.monotonic() + timeout)
        self.type, self.data = unflatten(reply)

    def _exactly(self, n):
        data = b""
        while len(data) < n:
            got = self.sock.recv(n - len(data))
            if not got:
                return None
            data += got
        return data

    def chunk(self):
        """The next chunk's data; b"" for the end chunk, None when the
        connection ended without it."""
        length = self._exactly(4)
        if length is None:
            return None
        n = struct.unpack(">I", length)[0]
        return b"" if n == 0 else self._exactly(n)

    def rest(self):
        """The remaining chunks' data, and whether the end chunk came."""
        pieces = []
        while True:
            piece = self.chunk()
            if not piece:
                return pieces, piece == b""
            pieces.append(piece)

    def close(self):
        self.sock.close()


@contextlib.contextmanager
def running(handler, make=server.Server, **options):
    replies = tempfile.mkdtemp(prefix="cgirelay-stream-")
    try:
        with serving(make(handler, "127.0.0.1", 0, reply_dir=replies, **options)) as srv:
            yield srv
    finally:
        shutil.rmtree(replies, ignore_errors=True)


class Events:
    """A generator of pieces that makes each one only after the test says
    so, and notes how it ended."""

    def __init__(self, pieces, fail_at=None):
        self.pieces, self.fail_at = pieces, fail_at
        self.go = threading.Semaphore(0)
        self.ended = threading.Event()
        self.how = None

    def __iter__(self):
        try:
            for i, piece in enumerate(self.pieces):
                if not self.go.acquire(timeout=10):
                    return
                if i == self.fail_at:
                    raise RuntimeError("the application failed")
                yield piece
            self.how = "done"
        except GeneratorExit:
            self.how = "closed"
            raise
        finally:
            self.ended.set()


class StreamChunks(unittest.TestCase):
    def test_pieces_become_chunks(self):
        for data, chunks in ((b"", []), (b"abc", [b"\0\0\0\3abc"]), (bytearray(b"\n"), [b"\0\0\0\1\n"])):
            with self.subTest(data=data):
                self.assertEqual([bytes(n) + bytes(d) for n, d in server.stream_chunks(data)], chunks)


class ServerStreams(unittest.TestCase):
    def test_each_piece_goes_out_before_the_next_is_made(self):
        events = Events([b"data: 1\n\n", b"", b"data: 2\n\n"])
        with running(lambda req: Reply.stream(iter(events), content_type="text/event-stream")) as srv:
            r = Reader(srv.port, request())
            self.assertEqual((r.type, r.data), ("strm", HEAD))
            events.go.release()
            self.assertEqual(r.chunk(), b"data: 1\n\n")
            events.go.release()  # the empty piece sends nothing
            events.go.release()
            self.assertEqual(r.chunk(), b"data: 2\n\n")
            self.assertEqual(r.chunk(), b"")
            r.close()
        self.assertEqual(events.how, "done")

    def test_without_the_offer_the_reply_goes_whole(self):
        for offer in (False, True):
            with self.subTest(offer=offer), running(lambda req: Reply.stream(
                    [b"a", b"b"], content_type="text/plain", headers=[("X-Req", "1")])) as srv:
                r = Reader(srv.port, request(stream=offer))
                head = b"Status: 200 OK\r\nContent-Type: text/plain\r\nX-Req: 1\r\n\r\n"
                if offer:
                    self.assertEqual((r.type, r.data, r.rest()), ("strm", head, ([b"a", b"b"], True)))
                else:
                    self.assertEqual((r.type, r.data), ("utf8", head + b"ab"))
                r.close()

    def test_gateway_gone_closes_the_generator(self):
        ended = threading.Event()

        def forever():
            try:
                while True:
                    yield b"data: tick\n\n"
                    time.sleep(0.05)
            finally:
                ended.set()

        with running(lambda req: Reply.stream(forever())) as srv:
            r = Reader(srv.port, request())
            self.assertEqual(r.chunk(), b"data: tick\n\n")
            r.close()
            self.assertTrue(ended.wait(5), "the generator was not closed")

    def test_body_failing_midway_cuts_the_stream(self):
        events = Events([b"one", b"two"], fail_at=1)
        with running(lambda req: Reply.stream(iter(events))) as srv, \
                self.assertLogs("cgirelay", "ERROR") as logs:
            r = Reader(srv.port, request())
            events.go.release()
            events.go.release()
            self.assertEqual(r.rest(), ([b"one"], False))
            r.close()
        self.assertIn("the stream is cut", logs.output[0])

    def test_bad_header_is_refused_before_the_stream_begins(self):
        closed = []
        with running(lambda req: Reply(iter([b"x"]), headers=[("X-Bad", "a\r\nb")], streamed=True,
                                       close=lambda: closed.append(1))) as srv, \
                self.assertLogs("cgirelay", "ERROR"):
            r = Reader(srv.port, request())
            self.assertEqual(r.type, "utf8")
            self.assertTrue(r.data.startswith(b"Status: 500 "), r.data)
            r.close()
        self.assertEqual(closed, [1])


class ClosingBody:
    """A response body like Django's StreamingHttpResponse: an object that
    iterates and has close()."""

    def __init__(self, pieces):
        self.pieces, self.closed = pieces, threading.Event()

    def __iter__(self):
        return iter(self.pieces)

    def close(self):
        self.closed.set()


class WsgiStreams(unittest.TestCase):
    def test_responses_of_unknown_length_stream(self):
        bodies = {
            "/generator": lambda: (x for x in (b"a", b"b")),
            "/object": lambda: ClosingBody([b"a", b"b"]),
            "/list": lambda: [b"a", b"b"],
            "/length": lambda: (x for x in (b"a", b"b")),
        }

        def app(environ, start_response):
            path = environ["PATH_INFO"]
            headers = [("Content-Type", "text/plain")]
            if path == "/length":
                headers.append(("Content-Length", "2"))
            start_response("200 OK", headers)
            return bodies[path]()

        rows = [("/generator", True, True), ("/object", True, True), ("/list", True, False),
                ("/length", True, False), ("/generator", False, False)]
        with running(wsgi.Bridge(app), make=wsgi._Server) as srv:
            for path, offer, streamed in rows:
                with self.subTest(path=path, offer=offer):
                    r = Reader(srv.port, request(offer, path))
                    if streamed:
                        self.assertEqual(r.type, "strm")
                        self.assertEqual(r.rest(), ([b"a", b"b"], True))
                    else:
                        self.assertEqual(r.type, "utf8")
                        self.assertTrue(r.data.endswith(b"\r\n\r\nab"), r.data)
                    r.close()

    def test_gateway_gone_closes_the_application_iterable(self):
        body = ClosingBody(iter(lambda: (time.sleep(0.05), b"data: x\n\n")[1], None))

        def app(environ, start_response):
            start_response("200 OK", [("Content-Type", "text/event-stream")])
            return body

        with running(wsgi.Bridge(app), make=wsgi._Server) as srv:
            r = Reader(srv.port, request())
            self.assertEqual(r.chunk(), b"data: x\n\n")
            r.close()
            self.assertTrue(body.closed.wait(5), "close() was not called")


if __name__ == "__main__":
    unittest.main()
