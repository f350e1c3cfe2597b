"""cgirelay.server: the frame, the request document as a Request, replies and
the threaded server, talked to over loopback as the gateway talks to it."""

import contextlib
import grp
import logging
import os
import plistlib
import pwd
import signal
import socket
import shutil
import stat
import subprocess
import sys
import tempfile
import threading
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "python"))
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "lib"))
from cgirelay import server  # noqa: E402
from cgirelay.server import FrameError, Reply, Request, flatten, unflatten  # noqa: E402
from script_client import connect, document, exchange, read_reply, serving  # noqa: E402


@contextlib.contextmanager
def running(handler, **options):
    """A Server on a free loopback port, serving in a thread."""
    with serving(server.Server(handler, "127.0.0.1", 0, **options)) as srv:
        yield srv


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

    def test_frame_head_starts_the_flattened_frame(self):
        for data in (b"", b"x", b"xy", b"abc" * 333):
            with self.subTest(size=len(data)):
                frame = flatten("fsrf", data)
                self.assertEqual(server.frame_head("fsrf", len(data)), frame[:20])
        for bad in (("utf", 1), ("utf8", -1), ("utf8", 1 << 32)):
            with self.subTest(bad=bad), self.assertRaises(ValueError):
                server.frame_head(*bad)

    def test_skip_frame_leaves_the_next_frame_whole(self):
        # One frame skipped in pieces, the next still read whole; a close
        # inside a frame and a length past the limit are not a frame.
        first, second = flatten("utf8", b"x" * 3001), flatten("utf8", b"next")
        a, b = socket.socketpair()
        with a, b:
            def send():
                data = first + second
                for i in range(0, len(data), 7):
                    a.sendall(data[i:i + 7])
            t = threading.Thread(target=send)
            t.start()
            self.assertEqual(server.skip_frame(b, deadline=time.monotonic() + 5), len(first))
            self.assertEqual(server.read_frame(b, deadline=time.monotonic() + 5), second)
            t.join()
            a.sendall(first[:100])
            a.shutdown(socket.SHUT_WR)
            with self.assertRaises(EOFError):
                server.skip_frame(b, deadline=time.monotonic() + 5)
        a, b = socket.socketpair()
        with a, b:
            a.sendall(first[:4])
            with self.assertRaises(FrameError):
                server.skip_frame(b, limit=len(first) - 1, deadline=time.monotonic() + 5)
            a.close()
        a, b = socket.socketpair()
        with a, b:
            a.close()
            self.assertIsNone(server.skip_frame(b, deadline=time.monotonic() + 5))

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
            # Without a text/xml content type, a link (?xml_rpc=...&command=xml)
            # or a form is never taken for an XML body.
            ({}, {"xml_rpc": "<a/>", "command": "xml"}, None, {"xml_rpc": ["<a/>"], "command": ["xml"]}),
            ({"REQUEST_METHOD": "GET", "QUERY_STRING": "xml_rpc=%3Ca/%3E&command=xml"},
             {"xml_rpc": "<a/>", "command": "xml"}, None, {"xml_rpc": ["<a/>"], "command": ["xml"]}),
            ({"CONTENT_TYPE": ""}, {"xml_rpc": "<a/>", "command": "xml"}, None,
             {"xml_rpc": ["<a/>"], "command": ["xml"]}),
            # A form field named CGI-env puts the variables in an array.
            ([{"CONTENT_TYPE": "text/xml"}, "a field"], {"xml_rpc": "<a/>", "command": "xml"}, "<a/>",
             {"CGI-env": ["a field"]}),
        ]
        for env, rest, xml, fields in cases:
            with self.subTest(env=env):
                r = Request(dict({"CGI-env": env}, **rest))
                self.assertEqual((r.xml, r.fields), (xml, fields))
        r = Request({"CGI-env": {"CONTENT_TYPE": "application/json"},
                     "body": {"tfilename": "/w/cgicX", "content-type": "application/json", "length": 7}})
        self.assertEqual((r.body.path, r.body.content_type, r.body.length), ("/w/cgicX", "application/json", 7))
        self.assertEqual(r.fields, {})

    def test_documents_read_as_plistlib_reads_them(self):
        import datetime
        values = {"": "empty key", "s": "caf\u00e9 \U0001F600 <&> \r\n", "i": [0, -7, 1 << 62], "f": 2.5,
                  "b": [True, False], "d": b"\x00\xffbytes", "t": datetime.datetime(2024, 2, 29, 23, 59, 1),
                  "nested": {"a": [[], {}, [{"x": ""}]]}, "CGI-env": {"REQUEST_METHOD": "POST"}}
        texts = [plistlib.dumps(values), compact(values), plistlib.dumps(["top", "level"]),
                 b"<plist><dict><key>h</key><integer>0x1F</integer><key>u</key><array><unknown>x</unknown></array></dict></plist>",
                 b"<plist><dict><key>a</key><string>1<b/>2</string></dict></plist>",  # text after a child element
                 b"<plist><dict><key></key><key>b</key><string>v</string></dict></plist>",
                 b"<plist><dict><key>a</key><string>1</string></dict><string>2</string></plist>"]
        for text in texts:
            with self.subTest(text=text[:60]):
                self.assertEqual(server.read_document(text), plistlib.loads(text, fmt=plistlib.FMT_XML))
        refused = [b"<plist><dict><string>no key</string></dict></plist>",
                   b"<plist><array><key>k</key></array></plist>",
                   b"<plist><dict><key>a</key><key>b</key></dict></plist>",
                   b"<plist><dict><key>a</key></dict></plist>",
                   b"<plist><integer>x</integer></plist>", b"<plist><date>yesterday</date></plist>",
                   b'<!DOCTYPE p [<!ENTITY e "x">]><plist><string>&e;</string></plist>',
                   b"<plist><string>unclosed</plist>", b""]
        for text in refused:
            with self.subTest(text=text[:60]):
                with self.assertRaises(Exception):
                    plistlib.loads(text, fmt=plistlib.FMT_XML)
                with self.assertRaises(server.RequestError):
                    server.read_document(text)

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


def eventually(condition, seconds=5):
    """Whether condition() holds within seconds (polled)."""
    deadline = time.monotonic() + seconds
    while not condition():
        if time.monotonic() > deadline:
            return False
        time.sleep(0.02)
    return True


def compact(document):
    """A document's XML without the indentation, as small as it gets."""
    return b"".join(line.strip() for line in plistlib.dumps(document).split(b"\n"))


class Limits(unittest.TestCase):
    """Connections, request bytes and the objects of a document are bounded,
    and a document that does not read is answered with 400."""

    def setUp(self):
        self.tmp = os.path.realpath(tempfile.mkdtemp(prefix="cgirelay-pytest-"))
        self.replies = os.path.join(self.tmp, "replies")
        os.mkdir(self.replies, 0o700)

    def tearDown(self):
        shutil.rmtree(self.tmp, ignore_errors=True)

    def test_documents_that_do_not_read_are_answered_400(self):
        depth = server.MAX_DEPTH + 1
        cases = [
            ("bad XML", b"<plist><dict><key>a</key>"),
            ("one level too deep", b"<plist>" + b"<array>" * depth + b"</array>" * depth + b"</plist>"),
            # Deep enough to exhaust Python's stack wherever it is walked.
            ("200,000 levels", b"<plist><dict><key>a</key>" + b"<array>" * 200000 + b"</array>" * 200000
             + b"</dict></plist>"),
            # Each 7 bytes become an object of about 100.
            ("empty dictionaries", b"<plist><dict><key>a</key><array>" + b"<dict/>" * 20000
             + b"</array></dict></plist>"),
            ("not a dictionary", b"<plist><array/></plist>"),
        ]
        with running(lambda r: Reply.text("read"), reply_dir=self.replies) as srv:
            for name, text in cases:
                with self.subTest(name):
                    reply = exchange(srv.port, flatten("utf8", text))
                    self.assertIsNotNone(reply, "closed without an answer")
                    self.assertTrue(read_reply(*reply)[0].startswith(b"Status: 400 Bad Request\r\n"), reply)
            # The gateway's own documents are far within the bound, even a
            # form of many empty fields written without indentation.
            doc = dict({"CGI-env": {"REQUEST_METHOD": "POST"}}, **{"f%d" % i: "" for i in range(20000)})
            doc["many"] = [""] * 20000
            doc["up"] = [{"filename": "a.txt", "content-type": "text/plain", "tfilename": "/w/cgicA"}] * 2000
            out, _ = read_reply(*exchange(srv.port, flatten("utf8", compact(doc))))
            self.assertTrue(out.endswith(b"\r\n\r\nread"), out[:200])

    def test_saved_document_longer_than_the_limit_is_refused(self):
        work = os.path.join(self.tmp, "work")
        os.mkdir(work)
        text = plistlib.dumps({"CGI-env": {}, "where": "work"})
        cases = [("xmlin1", text, b"work"), ("xmlin2", text + b" " * (4096 - len(text)), b"work"),
                 ("xmlin3", text + b" " * (4097 - len(text)), b"Status: 400")]
        with running(lambda r: Reply.text(r.field("where")), reply_dir=self.replies, work_dir=work,
                     max_request=4096) as srv:
            for name, data, expect in cases:
                with self.subTest(size=len(data)):
                    path = os.path.join(work, name)
                    with open(path, "wb") as f:
                        f.write(data)
                    out, _ = read_reply(*exchange(srv.port, flatten("fsrf", server.file_ref(path))))
                    self.assertIn(expect, out)

    def test_connections_beyond_the_threads_wait_their_turn(self):
        with running(server.summary, reply_dir=self.replies, threads=2, connection_seconds=30) as srv:
            held = [connect(srv.port) for _ in range(2)]
            waiting = connect(srv.port)
            try:
                waiting.sendall(document(n="3"))
                waiting.settimeout(0.5)
                with self.assertRaises(socket.timeout):
                    waiting.recv(1)
                held[0].close()  # its thread is free again
                reply = server.read_frame(waiting, deadline=time.monotonic() + 10)
                self.assertIn(b"field n: '3'", read_reply(*unflatten(reply))[0])
            finally:
                for s in held + [waiting]:
                    s.close()

    def test_bytes_in_flight_are_capped(self):
        limit = 64 << 10
        big = plistlib.dumps({"CGI-env": {}, "pad": "x" * (50 << 10)})
        small = flatten("utf8", plistlib.dumps({"CGI-env": {}, "pad": "y" * (20 << 10)}))
        release = threading.Event()

        def handler(request):
            if request.field("hold"):
                release.wait(10)
            return Reply.text(request.field("pad")[:1])

        with running(handler, reply_dir=self.replies, max_request=limit, max_in_flight=limit,
                     connection_seconds=3) as srv:
            budget = srv._budget
            first, second = connect(srv.port), connect(srv.port)
            with first, second:
                frame = flatten("utf8", big)
                first.sendall(frame[:1000])  # 50 KiB announced, held while the rest comes
                self.assertTrue(eventually(lambda: budget.free < limit - (40 << 10)))
                second.sendall(small)
                second.settimeout(0.5)
                with self.assertRaises(socket.timeout):
                    second.recv(1)  # waits for its 20 KiB
                first.sendall(frame[1000:])
                for s, expect in ((first, b"x"), (second, b"y")):
                    reply = server.read_frame(s, deadline=time.monotonic() + 5)
                    self.assertTrue(read_reply(*unflatten(reply))[0].endswith(b"\r\n\r\n" + expect))
            # The objects read from a document are held while its handler
            # runs; a request that cannot have its share within its time
            # limit is closed without an answer.
            self.assertTrue(eventually(lambda: budget.free == limit))
            with connect(srv.port) as first:
                first.sendall(flatten("utf8", big.replace(b"<dict>", b"<dict><key>hold</key><string>1</string>")))
                self.assertTrue(eventually(lambda: budget.free <= 0))
                self.assertIsNone(exchange(srv.port, small))
                release.set()
                reply = server.read_frame(first, deadline=time.monotonic() + 5)
                self.assertTrue(read_reply(*unflatten(reply))[0].endswith(b"x"))
            self.assertTrue(eventually(lambda: budget.free == limit))
            self.assertTrue(read_reply(*exchange(srv.port, small))[0].endswith(b"y"))


def as_account(uid, action):
    """action() run in a child process under the user id uid; its result, or
    an exception's text. What the child imports must be imported already:
    the library may be closed to that account."""
    import encodings.idna  # noqa: F401 (connecting to an address needs it)
    r, w = os.pipe()
    pid = os.fork()
    if pid == 0:  # pragma: no cover (the child)
        try:
            os.close(r)
            os.setgroups([])
            os.setgid(pwd.getpwuid(uid).pw_gid)
            os.setuid(uid)
            result = repr(action())
        except BaseException as e:
            result = "%s: %s" % (type(e).__name__, e)
        finally:
            os.write(w, result.encode()[:1000])
            os._exit(0)
    os.close(w)
    with os.fdopen(r, "rb") as f:
        result = f.read().decode()
    os.waitpid(pid, 0)
    return result


def answered(where):
    """Whether the server at where answers a request (the child's action);
    a refusal closes the connection, or resets it as the request is unread,
    maybe before the whole request is sent."""
    try:
        return exchange(where, document(), timeout=5) is not None
    except (ConnectionResetError, BrokenPipeError):
        return False


NOBODY = pwd.getpwnam("nobody").pw_uid if os.geteuid() == 0 else None


class Peers(unittest.TestCase):
    """Only the accounts and hosts allowed may send requests."""

    def setUp(self):
        self.tmp = os.path.realpath(tempfile.mkdtemp(prefix="cgirelay-pytest-"))
        os.chmod(self.tmp, 0o755)  # so that another account reaches the socket
        self.replies = os.path.join(self.tmp, "replies")
        os.mkdir(self.replies, 0o700)
        self.work = os.path.join(self.tmp, "work")
        os.mkdir(self.work, 0o750)

    def tearDown(self):
        shutil.rmtree(self.tmp, ignore_errors=True)

    @unittest.skipUnless(NOBODY is not None, "needs root to connect as another account")
    def test_accounts_on_unix_sockets_and_loopback_tcp(self):
        me = os.geteuid()
        # (transport, options, the connecting account, answered)
        cases = [
            ("tcp", {"work_dir": "work"}, me, True),  # the work directory's owner
            ("tcp", {"work_dir": "work"}, NOBODY, False),
            ("tcp", {"allow_users": ["nobody"]}, NOBODY, True),
            ("tcp", {"allow_users": ["nobody"], "work_dir": "work"}, me, False),
            ("tcp", {}, NOBODY, True),  # nothing to check against: a warning, and anyone
            ("unix", {"work_dir": "work"}, me, True),
            ("unix", {"work_dir": "work"}, NOBODY, False),
            ("unix", {"allow_users": [str(NOBODY)]}, NOBODY, True),
            ("unix", {"allow_users": [str(NOBODY)]}, me, False),
        ]
        for transport, options, uid, expect in cases:
            with self.subTest(transport=transport, options=options, uid=uid):
                options = dict(options, reply_dir=self.replies)
                if "work_dir" in options:
                    options["work_dir"] = self.work
                if transport == "unix":
                    options.update(unix=os.path.join(self.tmp, "sock"), unix_mode=0o666)
                with running(server.summary, **options) as srv:
                    where = srv.listener.unix or srv.port
                    self.assertEqual(as_account(uid, lambda: answered(where)), repr(expect))

    def test_owner_of_a_connecting_socket(self):
        # The kernel's answer for one address pair, and the /proc tables
        # read where that cannot be asked, for IPv4, IPv6 and an IPv4 client
        # of a dual-stack listener.
        lookups = {"sock_diag": server._diag_owner, "/proc": server._proc_owner}
        self.addCleanup(lambda: getattr(server._diag, "sock", None) and server._diag.sock.close())
        for family, host, client_host in ((socket.AF_INET, "127.0.0.1", "127.0.0.1"), (socket.AF_INET6, "::1", "::1"),
                                          (socket.AF_INET6, "::", "127.0.0.1")):
            with socket.socket(family) as listener:
                try:
                    listener.bind((host, 0))
                except OSError:
                    continue  # no IPv6 here
                listener.listen()
                client = socket.create_connection((client_host, listener.getsockname()[1]))
                accepted, _ = listener.accept()
                with accepted:
                    peer, local = accepted.getpeername(), accepted.getsockname()
                    p, l = server._address(peer[0]), server._address(local[0])
                    for name, lookup in lookups.items():
                        with self.subTest(host=host, client=client_host, lookup=name):
                            self.assertEqual(lookup(p, peer[1], l, local[1]), os.geteuid())
                            self.assertIsNone(lookup(p, peer[1] ^ 1, l, local[1]))  # no such socket
                    self.assertEqual(server.socket_owner(peer, local), os.geteuid())
                    client.close()  # held by no process now
                    for name, lookup in lookups.items():
                        with self.subTest(host=host, client=client_host, lookup=name, closed=True):
                            self.assertIsNone(lookup(p, peer[1], l, local[1]))

    def test_a_warning_when_nothing_is_checked(self):
        for options, warned in (({}, True), ({"work_dir": "work"}, False), ({"allow_users": ["0"]}, False)):
            with self.subTest(options=options):
                if "work_dir" in options:
                    options = dict(options, work_dir=self.work)
                with self.assertLogs("cgirelay", logging.WARNING) as logs:
                    server.Server(server.summary, "127.0.0.1", 0, reply_dir=self.replies, **options).server_close()
                    logging.getLogger("cgirelay").warning("end")
                self.assertEqual(any("no account to check" in line for line in logs.output), warned, logs.output)

    def test_other_hosts_by_address_list(self):
        peers = server.Peers(networks=["10.0.0.0/24", "192.168.1.7", "fd00::/8"])
        cases = [("10.0.0.9", True), ("10.0.1.1", False), ("192.168.1.7", True), ("192.168.1.8", False),
                 ("::ffff:10.0.0.9", True), ("fd00::1", True), ("fe80::1", False), ("8.8.8.8", False)]
        for address, expect in cases:
            with self.subTest(address=address):
                self.assertEqual(peers.host_allowed(address), expect)
        self.assertFalse(server.Peers().host_allowed("10.0.0.9"))  # none by default


class UnixSocket(unittest.TestCase):
    def setUp(self):
        self.tmp = os.path.realpath(tempfile.mkdtemp(prefix="cgirelay-pytest-"))
        self.path = os.path.join(self.tmp, "sock")

    def tearDown(self):
        shutil.rmtree(self.tmp, ignore_errors=True)

    def test_made_with_its_mode_and_group_and_removed(self):
        group = grp.getgrgid(os.getgid()).gr_name
        with server.Listener(unix=self.path, unix_mode=0o620, unix_group=group) as listener:
            st = os.lstat(self.path)
            self.assertTrue(stat.S_ISSOCK(st.st_mode))
            self.assertEqual((stat.S_IMODE(st.st_mode), st.st_gid), (0o620, os.getgid()))
            self.assertEqual(os.listdir(self.tmp), ["sock"])
            with connect(self.path):
                pass
            self.assertIsNone(listener.port)
        self.assertFalse(os.path.lexists(self.path))

    def test_what_is_at_the_path_already(self):
        target = os.path.join(self.tmp, "target")

        def stale():
            s = socket.socket(socket.AF_UNIX)
            s.bind(self.path)
            s.close()

        def regular():
            with open(self.path, "w") as f:
                f.write("keep")

        def link():
            with open(target, "w") as f:
                f.write("keep")
            os.symlink(target, self.path)

        live = []

        def listening():
            live.append(server.Listener(unix=self.path))

        # (what is there, replaced)
        cases = [(stale, True), (regular, False), (link, False), (listening, False)]
        for plant, replaced in cases:
            with self.subTest(plant.__name__):
                plant()
                before = os.lstat(self.path)
                try:
                    if replaced:
                        with server.Listener(unix=self.path):
                            self.assertNotEqual(os.lstat(self.path).st_ino, before.st_ino)
                    else:
                        with self.assertRaises(FileExistsError):
                            server.Listener(unix=self.path)
                        self.assertEqual(os.lstat(self.path).st_ino, before.st_ino)
                        if plant is link:
                            with open(target) as f:
                                self.assertEqual(f.read(), "keep")
                finally:
                    for listener in live:
                        listener.close()
                    live.clear()
                    if os.path.lexists(self.path):
                        os.unlink(self.path)
                self.assertEqual(sorted(os.listdir(self.tmp)), ["target"] if plant is link else [])
                if os.path.exists(target):
                    os.unlink(target)

    def test_command_line(self):
        with open(os.path.join(self.tmp, "tinyapp.py"), "w") as f:
            f.write("def app(environ, start_response):\n"
                    "    start_response('200 OK', [('Content-Type', 'text/plain')])\n"
                    "    return [b'wsgi']\n")
        env = dict(os.environ, PYTHONPATH=os.path.join(HERE, "..", "..", "python"))
        for module, expect in (("cgirelay.server", b"GET /cgi-bin/relay"), ("cgirelay.wsgi", b"wsgi")):
            with self.subTest(module):
                args = [sys.executable, "-m", module, "--unix", self.path, "--unix-mode", "600"]
                proc = subprocess.Popen(args + (["tinyapp:app"] if module == "cgirelay.wsgi" else []),
                                        cwd=self.tmp, env=env, stderr=subprocess.DEVNULL)
                try:
                    self.assertTrue(eventually(lambda: os.path.exists(self.path) or proc.poll() is not None, 20))
                    self.assertEqual(stat.S_IMODE(os.lstat(self.path).st_mode), 0o600)
                    out, _ = read_reply(*exchange(self.path, document()))
                    self.assertIn(expect, out)
                    proc.send_signal(signal.SIGTERM)
                    self.assertEqual(proc.wait(10), 0)
                    self.assertFalse(os.path.lexists(self.path))
                finally:
                    if proc.poll() is None:
                        proc.kill()
                        proc.wait()


class ReplyFiles(unittest.TestCase):
    """Reply files no gateway will take are removed."""

    def setUp(self):
        self.tmp = os.path.realpath(tempfile.mkdtemp(prefix="cgirelay-pytest-"))
        self.replies = os.path.join(self.tmp, "replies")
        os.mkdir(self.replies, 0o700)

    def tearDown(self):
        shutil.rmtree(self.tmp, ignore_errors=True)

    def test_a_gateway_that_closes_before_the_reply(self):
        closed = threading.Event()

        def handler(request):
            closed.wait(5)
            return Reply(b"nobody reads this", file_reply=True)

        with running(handler, reply_dir=self.replies) as srv, \
                self.assertLogs("cgirelay", logging.WARNING) as logs:
            with connect(srv.port) as s:
                s.sendall(document())
            closed.set()
            self.assertTrue(eventually(lambda: any("ended before its reply" in line for line in logs.output)),
                            logs.output)
        self.assertEqual(os.listdir(self.replies), [])

    def test_old_reply_files_are_removed_at_start(self):
        old = time.time() - 7200
        outside = os.path.join(self.tmp, "outside")
        with open(outside, "w") as f:
            f.write("keep")
        for name in ("reply-old", "reply-new", "notes-old"):
            with open(os.path.join(self.replies, name), "w") as f:
                f.write(name)
        os.mkdir(os.path.join(self.replies, "reply-folder"))
        os.symlink(outside, os.path.join(self.replies, "reply-link"))
        for name in ("reply-old", "notes-old", "reply-folder", "reply-link"):
            os.utime(os.path.join(self.replies, name), (old, old), follow_symlinks=False)
        with running(server.summary, reply_dir=self.replies, reply_max_age=3600):
            self.assertTrue(eventually(lambda: not os.path.exists(os.path.join(self.replies, "reply-old"))))
        # Only our own old reply files: not others' names, folders or links.
        self.assertEqual(sorted(os.listdir(self.replies)), ["notes-old", "reply-folder", "reply-link", "reply-new"])
        self.assertTrue(os.path.exists(outside))


if __name__ == "__main__":
    unittest.main()
