"""cgirelay.server: the frame, the request document as a Request, replies and
the threaded server, talked to over loopback as the gateway talks to it."""

import contextlib
import grp
import os
import plistlib
import socket
import stat
import sys
import tempfile
import threading
import time
import unittest
import urllib.parse

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "python"))
from cgirelay import server  # noqa: E402
from cgirelay.server import FrameError, Reply, Request, flatten, unflatten  # noqa: E402


@contextlib.contextmanager
def running(handler, **options):
    """A Server on a free loopback port, serving in a thread."""
    srv = server.Server(handler, "127.0.0.1", 0, **options)
    thread = threading.Thread(target=srv.serve_forever, kwargs={"poll_interval": 0.05}, daemon=True)
    thread.start()
    try:
        yield srv
    finally:
        srv.shutdown()
        srv.server_close()
        thread.join(5)


def exchange(port, frame, timeout=10):
    """Sends one frame as the gateway does; returns (type, data) of the reply,
    or None when the server closed without one."""
    with socket.create_connection(("127.0.0.1", port), timeout=timeout) as s:
        s.sendall(frame)
        reply = server.read_frame(s, deadline=time.monotonic() + timeout)
    return None if reply is None else unflatten(reply)


def document(**keys):
    doc = {"CGI-env": {"REQUEST_METHOD": "GET", "SCRIPT_NAME": "/cgi-bin/relay"}}
    doc.update(keys)
    return flatten("utf8", plistlib.dumps(doc))


def read_reply(desc_type, data):
    """The response bytes a reply makes the gateway write, and the reply
    file's path (None for text); the file is left for the caller."""
    if desc_type == "utf8":
        return data, None
    assert desc_type == "furl", desc_type
    path = urllib.parse.unquote(data.decode()[len("file://"):])
    with open(path, "rb") as f:
        return f.read(), path


class Frame(unittest.TestCase):
    def test_round_trip_and_padding(self):
        for data in (b"", b"x", b"xy", bytes(range(256)) * 3 + b"z"):
            with self.subTest(size=len(data)):
                frame = flatten("utf8", data)
                self.assertEqual(len(frame) % 2, 0)
                self.assertEqual(int.from_bytes(frame[:4], "big"), len(frame))
                self.assertEqual(unflatten(frame), ("utf8", data))

    def test_every_prefix_and_corrupt_length_is_refused(self):
        frame = flatten("utf8", b"hello world")
        for n in range(len(frame)):
            with self.assertRaises(FrameError):
                unflatten(frame[:n])
        with self.assertRaises(FrameError):
            unflatten(frame + b"\0")
        for i in range(4):
            bad = bytearray(frame)
            bad[i] ^= 0x01
            with self.assertRaises(FrameError):
                unflatten(bytes(bad))
        bad = bytearray(frame)
        bad[19] += 2  # the data size field says more than the frame holds
        with self.assertRaises(FrameError):
            unflatten(bytes(bad))

    def test_read_frame_from_pieces_and_limits(self):
        frame = flatten("utf8", b"abc" * 1000)
        a, b = socket.socketpair()
        with a, b:
            def send():
                for i in range(0, len(frame), 7):
                    a.sendall(frame[i:i + 7])
            t = threading.Thread(target=send)
            t.start()
            self.assertEqual(server.read_frame(b, deadline=time.monotonic() + 5), frame)
            t.join()
            # Announced beyond the limit: refused on the length field alone.
            a.sendall((1 << 30).to_bytes(4, "big"))
            with self.assertRaises(FrameError):
                server.read_frame(b, limit=1 << 20)
        a, b = socket.socketpair()
        with a, b:
            a.sendall(frame[:30])
            a.shutdown(socket.SHUT_WR)
            self.assertIsNone(server.read_frame(b))
        a, b = socket.socketpair()
        with a, b:
            a.sendall(frame[:30])
            with self.assertRaises(TimeoutError):
                server.read_frame(b, deadline=time.monotonic() + 0.2)


class Documents(unittest.TestCase):
    """Request sorts out every shape the gateway's document takes."""

    def test_fields_files_and_collisions(self):
        f1 = {"filename": "a.txt", "content-type": "text/plain", "tfilename": "/w/cgicA"}
        f2 = {"filename": "b.bin", "tfilename": "/w/cgicB"}
        doc = {
            "CGI-env": [{"REQUEST_METHOD": "POST", "cgiOverspace": 12, "raw-body": "x"}, "env-field"],
            "HTTP_COOKIE": {"sid": "1", "theme": "dark"},
            "one": "1",
            "many": ["a", "b", "c"],
            "ctl": b"a\x01b",
            "up": [f1, f2],  # two files of one name
            "mixed": [f1, "text after a file"],
            "body": "a plain field named body",
        }
        r = Request(doc)
        self.assertEqual(r.env, {"REQUEST_METHOD": "POST", "raw-body": "x"})
        self.assertEqual(r.overspace, 12)
        self.assertEqual(r.cookies, {"sid": "1", "theme": "dark"})
        self.assertEqual(r.fields["CGI-env"], ["env-field"])
        self.assertEqual(r.fields["many"], ["a", "b", "c"])
        self.assertEqual(r.field("ctl"), b"a\x01b")
        self.assertEqual(r.field("body"), "a plain field named body")
        self.assertIsNone(r.body)
        self.assertEqual([(f.filename, f.content_type, f.path) for f in r.files["up"]],
                         [("a.txt", "text/plain", "/w/cgicA"), ("b.bin", "", "/w/cgicB")])
        self.assertEqual(r.fields["mixed"], ["text after a file"])
        self.assertEqual([n for n, _ in r.items],
                         ["CGI-env", "one", "many", "many", "many", "ctl", "up", "up", "mixed", "mixed", "body"])

    def test_xml_and_other_body(self):
        cases = [
            # (CGI-env, rest of the document, xml, fields)
            ({"CONTENT_TYPE": "text/xml; charset=utf-8"}, {"xml_rpc": "<a/>", "command": "xml"}, "<a/>", {}),
            # A form cannot pass its fields off as the XML body once the
            # content type travels in the document.
            ({"CONTENT_TYPE": "application/x-www-form-urlencoded"}, {"xml_rpc": "<a/>", "command": "xml"},
             None, {"xml_rpc": ["<a/>"], "command": ["xml"]}),
            ({}, {"xml_rpc": "<a/>", "command": "xml"}, "<a/>", {}),
        ]
        for env, rest, xml, fields in cases:
            with self.subTest(env=env):
                r = Request(dict({"CGI-env": env}, **rest))
                self.assertEqual((r.xml, r.fields), (xml, fields))
        r = Request({"CGI-env": {"CONTENT_TYPE": "application/json"},
                     "body": {"tfilename": "/w/cgicX", "content-type": "application/json", "length": 7}})
        self.assertEqual((r.body.path, r.body.content_type, r.body.length), ("/w/cgicX", "application/json", 7))
        self.assertEqual(r.fields, {})

    def test_not_a_dictionary(self):
        with self.assertRaises(server.RequestError):
            Request(["a"])


class Replies(unittest.TestCase):
    def test_head(self):
        r = Reply.text("hi", 404, headers=[("Set-Cookie", "a=1"), ("Set-Cookie", "b=2")])
        self.assertEqual(r.head(), b"Status: 404 Not Found\r\nContent-Type: text/plain; charset=utf-8\r\n"
                                   b"Set-Cookie: a=1\r\nSet-Cookie: b=2\r\n\r\n")
        self.assertEqual(Reply.redirect("/next").head(), b"Status: 303 See Other\r\nLocation: /next\r\n\r\n")
        self.assertEqual(Reply(b"", "299 Fine").head(), b"Status: 299 Fine\r\n\r\n")
        for name, value in (("X-A", "1\r\nSet-Cookie: evil=1"), ("X\nB", "1"), ("X-A", "1\nx")):
            with self.subTest(name=name, value=value), self.assertRaises(ValueError):
                Reply(b"", 200, [(name, value)]).head()


class Serving(unittest.TestCase):
    def setUp(self):
        self.tmp = os.path.realpath(tempfile.mkdtemp(prefix="cgirelay-pytest-"))
        self.replies = os.path.join(self.tmp, "replies")
        os.mkdir(self.replies, 0o700)

    def tearDown(self):
        import shutil
        shutil.rmtree(self.tmp, ignore_errors=True)

    def test_text_file_and_error_replies(self):
        big = os.urandom(3 << 20)
        source = os.path.join(self.tmp, "big.bin")
        with open(source, "wb") as f:
            f.write(big)

        def handler(request):
            what = request.field("what")
            if what == "text":
                return Reply.text("hello %s" % request.field("name"))
            if what == "big":
                return Reply.data(big)
            if what == "file":
                return Reply.file(source)
            if what == "forced":
                return Reply(b"small", file_reply=True)
            if what == "bad-header":
                return Reply(b"", 200, [("X", "a\r\nb")])
            raise RuntimeError("boom")

        with running(handler, reply_dir=self.replies, file_threshold=1 << 20) as srv:
            out, path = read_reply(*exchange(srv.port, document(what="text", name="w\u00f6rld")))
            self.assertEqual(out, "Status: 200 OK\r\nContent-Type: text/plain; charset=utf-8\r\n\r\n"
                                  "hello w\u00f6rld".encode())
            self.assertIsNone(path)
            for what, ctype in (("big", "application/octet-stream"), ("file", "application/octet-stream")):
                with self.subTest(what=what):
                    out, path = read_reply(*exchange(srv.port, document(what=what)))
                    self.assertEqual(os.path.dirname(path), self.replies)
                    self.assertEqual(stat.S_IMODE(os.stat(path).st_mode), 0o644)
                    os.unlink(path)  # as the gateway does
                    self.assertEqual(out, ("Status: 200 OK\r\nContent-Type: %s\r\n\r\n" % ctype).encode() + big)
            out, path = read_reply(*exchange(srv.port, document(what="forced")))
            os.unlink(path)
            self.assertTrue(out.endswith(b"\r\n\r\nsmall"))
            for what in ("bad-header", "raise"):
                with self.subTest(what=what):
                    out, path = read_reply(*exchange(srv.port, document(what=what)))
                    self.assertTrue(out.startswith(b"Status: 500 Internal Server Error\r\n"), out)
            out, _ = read_reply(*exchange(srv.port, flatten("utf8", b"<not a plist")))
            self.assertTrue(out.startswith(b"Status: 400 Bad Request\r\n"), out)
            self.assertEqual(os.listdir(self.replies), [])
            self.assertTrue(os.path.exists(source))

    def test_silent_and_oversized_connections_do_not_hold_the_server(self):
        with running(server.summary, reply_dir=self.replies, connection_seconds=0.5,
                     max_request=4096) as srv:
            silent = [socket.create_connection(("127.0.0.1", srv.port)) for _ in range(3)]
            try:
                started = time.monotonic()
                # Others are answered while the silent ones wait.
                self.assertIsNotNone(exchange(srv.port, document(a="1")))
                self.assertLess(time.monotonic() - started, 0.4)
                for s in silent:
                    s.settimeout(3)
                    self.assertEqual(s.recv(10), b"")  # dropped after the time limit
                self.assertLess(time.monotonic() - started, 2.5)
            finally:
                for s in silent:
                    s.close()
            # A frame over the limit is refused without waiting for its bytes.
            with socket.create_connection(("127.0.0.1", srv.port), timeout=3) as s:
                s.sendall(flatten("utf8", b"x" * 8192)[:100])
                self.assertEqual(s.recv(10), b"")

    def test_file_reference_requests_are_read_only_from_the_work_dir(self):
        work = os.path.join(self.tmp, "work")
        os.mkdir(work)
        doc = os.path.join(work, "xmlin1")
        with open(doc, "wb") as f:
            f.write(plistlib.dumps({"CGI-env": {}, "where": "work"}))
        outside = os.path.join(self.tmp, "secret")
        with open(outside, "wb") as f:
            f.write(plistlib.dumps({"CGI-env": {}, "where": "outside"}))
        os.symlink(outside, os.path.join(work, "xmlin2"))
        os.mkfifo(os.path.join(work, "xmlin3"))
        handler = lambda r: Reply.text(r.field("where"))
        with running(handler, reply_dir=self.replies, work_dir=work) as srv:
            cases = [(doc, b"work"), (outside, b"400"), (os.path.join(work, "xmlin2"), b"400"),
                     (os.path.join(work, "xmlin3"), b"400"), (os.path.join(work, "..", "secret"), b"400"),
                     (os.path.join(work, "missing"), b"400")]
            for path, expect in cases:
                with self.subTest(path=path):
                    out, _ = read_reply(*exchange(srv.port, flatten("fsrf", server.file_ref(path)), timeout=5))
                    self.assertIn(expect, out.split(b"\r\n\r\n")[0] if expect == b"400" else out)
        with running(handler, reply_dir=self.replies) as srv:
            out, _ = read_reply(*exchange(srv.port, flatten("fsrf", server.file_ref(doc))))
            self.assertTrue(out.startswith(b"Status: 400"), out)

    def test_upload_files_are_read_only_from_the_work_dir(self):
        work = os.path.join(self.tmp, "work")
        os.mkdir(work)
        inside = os.path.join(work, "cgicAAAAAA")
        with open(inside, "wb") as f:
            f.write(b"uploaded")
        outside = os.path.join(self.tmp, "secret")
        with open(outside, "wb") as f:
            f.write(b"secret")
        r = Request({"up": [{"filename": "a", "tfilename": inside}, {"filename": "b", "tfilename": outside}]},
                    work_dir=work)
        with r.files["up"][0].open() as f:
            self.assertEqual(f.read(), b"uploaded")
        with self.assertRaises(server.RequestError):
            r.files["up"][1].open()

    def test_default_reply_folder_is_private_and_removed(self):
        gid = os.getgid()
        for group, mode in ((None, 0o700), (grp.getgrgid(gid).gr_name, 0o2770)):
            with self.subTest(group=group):
                with running(lambda r: Reply(b"x", file_reply=True), reply_group=group) as srv:
                    folder = srv.reply_dir
                    st = os.stat(folder)
                    self.assertEqual(stat.S_IMODE(st.st_mode), mode)
                    self.assertEqual(st.st_gid, gid)
                    _, path = read_reply(*exchange(srv.port, document()))
                    self.assertEqual(os.path.dirname(path), folder)
                    self.assertEqual(os.stat(path).st_gid, gid)
                self.assertFalse(os.path.exists(folder))


if __name__ == "__main__":
    unittest.main()
