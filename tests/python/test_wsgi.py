"""cgirelay.wsgi: the environ and wsgi.input rebuilt from request documents
(read back by werkzeug's own parsers, as a Flask app reads them), the app's
answer turned into replies, and the workers sharing one port."""

import hashlib
import os
import plistlib
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
PYTHON_DIR = os.path.join(HERE, "..", "..", "python")
sys.path.insert(0, PYTHON_DIR)
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "lib"))
from cgirelay import server, wsgi  # noqa: E402
from cgirelay.server import Request, flatten  # noqa: E402
from script_client import document, exchange, read_reply, serving  # noqa: E402

try:
    from werkzeug.wrappers import Request as WerkzeugRequest
except ImportError:  # Debian python3-werkzeug comes with python3-flask
    WerkzeugRequest = None


def seen_by_werkzeug(doc, work_dir=None):
    env = wsgi.build_environ(Request(doc, work_dir))
    req = WerkzeugRequest(env)
    form = [(k, v) for k, v in req.form.items(multi=True)]
    files = [(k, f.filename, f.mimetype, f.read()) for k, f in req.files.items(multi=True)]
    req.close()
    return env, req, form, files


@unittest.skipUnless(WerkzeugRequest, "needs werkzeug (python3-flask)")
class Environ(unittest.TestCase):
    def setUp(self):
        self.work = os.path.realpath(tempfile.mkdtemp(prefix="cgirelay-wsgi-"))

    def tearDown(self):
        shutil.rmtree(self.work, ignore_errors=True)

    def upload(self, name, data):
        path = os.path.join(self.work, name)
        with open(path, "wb") as f:
            f.write(data)
        return path

    def test_cgi_variables_headers_and_cookies(self):
        env, req, _, _ = seen_by_werkzeug({
            "CGI-env": {"REQUEST_METHOD": "GET", "SCRIPT_NAME": "/cgi-bin/app", "PATH_INFO": "/caf\u00e9/x",
                        "QUERY_STRING": "q=%C3%A9&n=1", "HTTP_HOST": "example.org:8080", "HTTPS": "on",
                        "HTTP_AUTHORIZATION": "Bearer t0k", "SERVER_PORT": "8080", "raw-body": "ignored",
                        "cgiOverspace": 3},
            "HTTP_COOKIE": {"sid": "a=b", "theme": "dark"},
            "q": "\u00e9", "n": "1"})
        self.assertEqual(req.path, "/caf\u00e9/x")
        self.assertEqual(req.script_root, "/cgi-bin/app")
        self.assertEqual(req.url, "https://example.org:8080/cgi-bin/app/caf\u00e9/x?q=\u00e9&n=1")
        self.assertEqual(req.args.to_dict(), {"q": "\u00e9", "n": "1"})
        self.assertEqual(req.cookies.to_dict(), {"sid": "a=b", "theme": "dark"})
        self.assertEqual(req.headers["Authorization"], "Bearer t0k")
        self.assertNotIn("raw-body", env)
        self.assertNotIn("CONTENT_LENGTH", env)
        self.assertEqual(req.get_data(), b"")
        # With "all headers" the cookie header itself travels, every value of
        # a repeated name included; it wins over the dictionary.
        env = wsgi.build_environ(Request({"CGI-env": {"HTTP_COOKIE": "a=1; a=2"}, "HTTP_COOKIE": {"a": "1"}}))
        self.assertEqual(env["HTTP_COOKIE"], "a=1; a=2")

    def test_cookies_come_only_from_the_cookie_dictionary(self):
        # What a cross-site form makes of the document when the browser sends
        # no cookies (SameSite=Lax on a cross-site POST) and the gateway lets
        # a field take the free key: a file field named HTTP_COOKIE, its file
        # name chosen by the attacker. (name, HTTP_COOKIE, Cookie header)
        evil = {"filename": "x; csrftoken=EVIL; sessionid=ATTACKER", "content-type": "text/plain",
                "tfilename": self.upload("u1", b"hi")}
        cases = [
            ("a file field alone", evil, None),
            ("two file fields", [evil, dict(evil, filename="csrftoken=EVIL")], None),
            ("a file field without a content type", {"filename": "sessionid=ATTACKER",
                                                     "tfilename": evil["tfilename"]}, None),
            ("cookies, then the field", [{"sid": "1"}, "csrftoken=EVIL"], "sid=1"),
            ("a value holding ';'", {"sid": "1", "x": "y; csrftoken=EVIL"}, "sid=1"),
            ("names that are not names", {"a b": "1", "c;d": "2", "e=f": "3", "ok": "4"}, "ok=4"),
            ("line breaks and controls", {"a": "1\r\nX-Evil: 1", "b": "\x00", "c": "tab\tok"}, "c=tab\tok"),
            ("what browsers send", {"sid": "a=b", "msg": '"hello, world"', "u": "caf\u00e9"},
             'sid=a=b; msg="hello, world"; u=caf\u00c3\u00a9'),
        ]
        for name, cookies, header in cases:
            with self.subTest(name):
                doc = {"CGI-env": {"REQUEST_METHOD": "POST", "CONTENT_TYPE": "multipart/form-data; boundary=b"},
                       "HTTP_COOKIE": cookies, "csrfmiddlewaretoken": "EVIL"}
                env, req, form, files = seen_by_werkzeug(doc, self.work)
                self.assertEqual(env.get("HTTP_COOKIE"), header)
                self.assertNotIn("csrftoken", req.cookies)
                self.assertNotIn("sessionid", req.cookies)
                self.assertNotIn("tfilename", req.cookies)
                # The field stays a field.
                self.assertIn(("csrfmiddlewaretoken", "EVIL"), form)
                if isinstance(cookies, dict) and "filename" in cookies:
                    self.assertEqual([f[:2] for f in files], [("HTTP_COOKIE", cookies["filename"])])

    def test_raw_body_that_cannot_be_told_gives_the_rebuilt_body(self):
        # (name, raw-body text, CONTENT_LENGTH or None): each could stand
        # for more than one body, or for none the client could have sent.
        cases = [
            ("U+FFFD and no length: a character, or a control replaced?", "a=\ufffd", None),
            ("a length that fits no reading", "a=\u00e9", "9"),
            ("a multipart control character with no upload to take it from", None, None),
        ]
        for name, text, length in cases:
            with self.subTest(name):
                env = {"REQUEST_METHOD": "POST", "CONTENT_TYPE": "application/x-www-form-urlencoded"}
                if text is None:
                    env["CONTENT_TYPE"] = "multipart/form-data; boundary=B"
                    text = ('--B\r\nContent-Disposition: form-data; name="f"; filename="f"\r\n\r\n'
                            '\ufffd\r\n--B--\r\n')
                env["raw-body"] = text
                if length:
                    env["CONTENT_LENGTH"] = length
                with self.assertLogs("cgirelay.wsgi", "WARNING"):
                    env, req, form, _ = seen_by_werkzeug({"CGI-env": env, "a": "x"})
                self.assertEqual(form, [("a", "x")])

    def test_urlencoded_post(self):
        doc = {"CGI-env": {"REQUEST_METHOD": "POST", "CONTENT_TYPE": "application/x-www-form-urlencoded",
                           "CONTENT_LENGTH": "999"},
               "name": "w\u00f6rld & co", "many": ["1", "2"], "ctl": b"a\x01\xffb", "empty": ""}
        _, req, form, files = seen_by_werkzeug(doc)
        self.assertEqual(form[:3], [("name", "w\u00f6rld & co"), ("many", "1"), ("many", "2")])
        self.assertEqual(form[4:], [("empty", "")])
        env = wsgi.build_environ(Request(doc))
        body = env["wsgi.input"].read()
        self.assertEqual(body, b"name=w%C3%B6rld+%26+co&many=1&many=2&ctl=a%01%FFb&empty=")
        self.assertEqual(env["CONTENT_LENGTH"], str(len(body)))

    def test_multipart_with_files(self):
        # Bytes that look like a body's own structure must pass untouched.
        tricky = b"--cgirelay-x\r\n\r\nContent-Disposition: form-data\r\n" + os.urandom(200_000)
        a = self.upload("cgicAAAAAA", tricky)
        b = self.upload("cgicBBBBBB", b"second")
        empty = self.upload("cgicCCCCCC", b"")
        env, req, form, files = seen_by_werkzeug({
            "CGI-env": {"REQUEST_METHOD": "POST", "CONTENT_TYPE": "multipart/form-data; boundary=xyz"},
            "note": "a \"quoted\"\r\nnote",
            "up": [{"filename": "t\u00e9st \"1\"\\x.bin", "content-type": "application/x-thing", "tfilename": a},
                   {"filename": "b.txt", "tfilename": b}],
            "blank": {"filename": "e.txt", "content-type": "text/plain", "tfilename": empty}}, self.work)
        self.assertEqual(form, [("note", "a \"quoted\"\r\nnote")])
        self.assertEqual(files, [("up", "t\u00e9st \"1\"\\x.bin", "application/x-thing", tricky),
                                 ("up", "b.txt", "application/octet-stream", b"second"),
                                 ("blank", "e.txt", "text/plain", b"")])
        self.assertEqual(int(env["CONTENT_LENGTH"]), env["wsgi.input"].raw.length)

    def test_multipart_with_plain_fields_only(self):
        _, req, form, files = seen_by_werkzeug({
            "CGI-env": {"REQUEST_METHOD": "POST", "CONTENT_TYPE": "multipart/form-data; boundary=xyz"},
            "a": "1", "b": ["2", "3"]})
        self.assertEqual((form, files), ([("a", "1"), ("b", "2"), ("b", "3")], []))

    def test_xml_and_other_bodies(self):
        _, req, _, _ = seen_by_werkzeug({
            "CGI-env": {"REQUEST_METHOD": "POST", "CONTENT_TYPE": "text/xml; charset=utf-8"},
            "xml_rpc": "<a>\u00e9\r\n</a>", "command": "xml"})
        self.assertEqual(req.get_data(), "<a>\u00e9\r\n</a>".encode())
        self.assertEqual(req.mimetype, "text/xml")
        payload = b'{"k": [1, 2, "\xc3\xa9"]}'
        path = self.upload("cgicJJJJJJ", payload)
        _, req, _, _ = seen_by_werkzeug({
            "CGI-env": {"REQUEST_METHOD": "PUT", "CONTENT_TYPE": "application/json"},
            "body": {"tfilename": path, "content-type": "application/json", "length": len(payload)}}, self.work)
        self.assertEqual(req.get_json(), {"k": [1, 2, "\u00e9"]})
        outside = os.path.join(os.path.dirname(self.work), "not-in-work")
        _, req, _, _ = seen_by_werkzeug({
            "CGI-env": {"REQUEST_METHOD": "POST", "CONTENT_TYPE": "application/json"},
            "body": {"tfilename": outside, "content-type": "application/json", "length": 2}}, self.work)
        with self.assertRaises(server.RequestError):
            req.get_data()


def app(environ, start_response):
    """The test application of the bridge tests."""
    what = environ["PATH_INFO"]
    if what == "/big":
        start_response("200 OK", [("Content-Type", "application/octet-stream")])
        return [BIG[:1000], BIG[1000:]]
    if what == "/wrapped":
        start_response("200 OK", [("Content-Type", "application/octet-stream")])
        return environ["wsgi.file_wrapper"](open(environ["QUERY_STRING"], "rb"))
    if what == "/write":
        write = start_response("201 Created", [("X-A", "1")])
        write(b"written ")
        return iter([b"", b"returned"])
    if what == "/late-failure":
        def body():
            start_response("200 OK", [])
            yield b"x" * (2 << 20)
            raise RuntimeError("failed half-way")
        return body()
    if what == "/no-start":
        return [b"x"]
    if what == "/closing":
        class Result(list):
            def close(self):
                CLOSED.append(True)
        start_response("404 Not Found", [("Content-Type", "text/plain")])
        return Result([b"gone"])
    if what == "/error-page":
        try:
            raise ValueError("x")
        except ValueError:
            start_response("200 OK", [("X-Old", "1")])
            start_response("503 Service Unavailable", [("X-New", "1")], sys.exc_info())
        return [b"sorry"]
    start_response("200 OK", [("Content-Type", "text/plain")])
    return [environ["wsgi.input"].read()]


BIG = os.urandom(3 << 20)
CLOSED = []


class Bridge(unittest.TestCase):
    def setUp(self):
        self.replies = os.path.realpath(tempfile.mkdtemp(prefix="cgirelay-wsgi-replies-"))
        self.addCleanup(shutil.rmtree, self.replies, ignore_errors=True)
        running = serving(wsgi.make_server(app, "127.0.0.1", 0, reply_dir=self.replies, file_threshold=1 << 20))
        self.srv = running.__enter__()
        self.addCleanup(running.__exit__, None, None, None)

    def get(self, path, **env):
        env = dict({"REQUEST_METHOD": "GET", "PATH_INFO": path}, **env)
        out, reply_file = read_reply(*exchange(self.srv.port, flatten("utf8", plistlib.dumps({"CGI-env": env}))))
        if reply_file:
            os.unlink(reply_file)
        return out, reply_file

    def test_replies(self):
        out, reply_file = self.get("/big")
        self.assertIsNotNone(reply_file)
        self.assertEqual(out, b"Status: 200 OK\r\nContent-Type: application/octet-stream\r\n\r\n" + BIG)
        source = os.path.join(self.replies, "..", os.path.basename(self.replies) + ".src")
        with open(source, "wb") as f:
            f.write(BIG)
        try:
            out, reply_file = self.get("/wrapped", QUERY_STRING=source)
        finally:
            os.unlink(source)
        self.assertIsNotNone(reply_file)
        self.assertEqual(hashlib.sha256(out.split(b"\r\n\r\n", 1)[1]).digest(), hashlib.sha256(BIG).digest())
        self.assertEqual(self.get("/write")[0], b"Status: 201 Created\r\nX-A: 1\r\n\r\nwritten returned")
        self.assertEqual(self.get("/closing")[0], b"Status: 404 Not Found\r\nContent-Type: text/plain\r\n\r\ngone")
        self.assertEqual(CLOSED, [True])
        self.assertEqual(self.get("/error-page")[0], b"Status: 503 Service Unavailable\r\nX-New: 1\r\n\r\nsorry")
        for path in ("/late-failure", "/no-start"):
            with self.subTest(path=path):
                out, reply_file = self.get(path)
                self.assertIsNone(reply_file)
                self.assertTrue(out.startswith(b"Status: 500 Internal Server Error\r\n"), out[:100])
        self.assertEqual(os.listdir(self.replies), [])


class Workers(unittest.TestCase):
    def test_two_workers_share_the_port_and_stop_together(self):
        tmp = os.path.realpath(tempfile.mkdtemp(prefix="cgirelay-workers-"))
        port_file = os.path.join(tmp, "port")
        with open(os.path.join(tmp, "pidapp.py"), "w") as f:
            f.write("import os, time\n"
                    "def app(environ, start_response):\n"
                    "    time.sleep(0.02)\n"
                    "    start_response('200 OK', [('Content-Type', 'text/plain')])\n"
                    "    return [str(os.getpid()).encode()]\n")
        env = dict(os.environ, PYTHONPATH=PYTHON_DIR)
        proc = subprocess.Popen([sys.executable, "-m", "cgirelay.wsgi", "--port", "0", "--port-file", port_file,
                                 "--workers", "2", "pidapp:app"], cwd=tmp, env=env,
                                stderr=subprocess.PIPE, text=True)
        try:
            deadline = time.monotonic() + 20
            while not os.path.exists(port_file) and time.monotonic() < deadline and proc.poll() is None:
                time.sleep(0.05)
            with open(port_file) as f:
                port = int(f.read())
            pids = set()
            import concurrent.futures
            with concurrent.futures.ThreadPoolExecutor(8) as pool:
                for out in pool.map(lambda _: read_reply(*exchange(port, document()))[0], range(64)):
                    pids.add(out.split(b"\r\n\r\n")[1])
            self.assertEqual(len(pids), 2, pids)
            self.assertNotIn(str(proc.pid).encode(), pids)
            proc.send_signal(signal.SIGTERM)
            self.assertEqual(proc.wait(10), 0)
            for pid in pids:
                with self.assertRaises(ProcessLookupError):
                    os.kill(int(pid), 0)
            folder = [line for line in proc.stderr.read().splitlines() if "replies in" in line]
            self.assertTrue(folder)
            self.assertFalse(os.path.exists(folder[0].split("replies in ")[1]))
        finally:
            if proc.poll() is None:
                proc.kill()
                proc.wait()
            proc.stderr.close()
            shutil.rmtree(tmp, ignore_errors=True)


SLOW_APP = ("import os, time\n"
            "def app(environ, start_response):\n"
            "    time.sleep(float(environ.get('QUERY_STRING') or 0))\n"
            "    start_response('200 OK', [('Content-Type', 'text/plain')])\n"
            "    return [str(os.getpid()).encode()]\n")


class BridgeProcess:
    """python3 -m cgirelay.wsgi with SLOW_APP, in a folder of its own."""

    def __init__(self, *options):
        self.tmp = os.path.realpath(tempfile.mkdtemp(prefix="cgirelay-workers-"))
        port_file = os.path.join(self.tmp, "port")
        with open(os.path.join(self.tmp, "slowapp.py"), "w") as f:
            f.write(SLOW_APP)
        env = dict(os.environ, PYTHONPATH=PYTHON_DIR)
        self.proc = subprocess.Popen([sys.executable, "-m", "cgirelay.wsgi", "--port", "0", "--port-file",
                                      port_file] + list(options) + ["slowapp:app"], cwd=self.tmp, env=env,
                                     stderr=subprocess.PIPE, text=True)
        deadline = time.monotonic() + 20
        while not os.path.exists(port_file) and time.monotonic() < deadline and self.proc.poll() is None:
            time.sleep(0.05)
        with open(port_file) as f:
            self.port = int(f.read())

    def get(self, seconds=0):
        doc = plistlib.dumps({"CGI-env": {"REQUEST_METHOD": "GET", "QUERY_STRING": str(seconds)}})
        out = read_reply(*exchange(self.port, flatten("utf8", doc)))[0]
        head, _, body = out.partition(b"\r\n\r\n")
        assert head.startswith(b"Status: 200 OK"), out
        return int(body)

    def close(self):
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait()
        self.proc.stderr.close()
        shutil.rmtree(self.tmp, ignore_errors=True)


def alive(pid):
    try:
        os.kill(pid, 0)
        return True
    except ProcessLookupError:
        return False


class PortAndStop(unittest.TestCase):
    def bridge(self, *options):
        b = BridgeProcess(*options)
        self.addCleanup(b.close)
        return b

    def test_no_other_socket_takes_the_port_while_workers_restart(self):
        import concurrent.futures
        import errno
        import socket
        # Two threads a worker: eight requests at once keep both busy.
        bridge = self.bridge("--workers", "2", "--threads", "2")
        with concurrent.futures.ThreadPoolExecutor(8) as pool:
            workers = set(pool.map(lambda _: bridge.get(0.1), range(16)))
        self.assertEqual(len(workers), 2)
        # Every worker gone at once: the supervisor alone holds the port
        # until it has started others. Sockets as another program would make
        # them, by every means the system offers to share a port.
        for pid in workers:
            os.kill(pid, signal.SIGKILL)
        deadline, tries = time.monotonic() + 1.5, 0
        while time.monotonic() < deadline:
            for opts in ((socket.SO_REUSEADDR,), (socket.SO_REUSEADDR, socket.SO_REUSEPORT)):
                with socket.socket() as s:
                    for opt in opts:
                        s.setsockopt(socket.SOL_SOCKET, opt, 1)
                    with self.assertRaises(OSError) as caught:
                        s.bind(("127.0.0.1", bridge.port))
                        s.listen()
                    self.assertEqual(caught.exception.errno, errno.EADDRINUSE)
                    tries += 1
        self.assertGreater(tries, 10)
        # The supervisor starts both workers again; on a loaded machine the
        # second may still be importing while the first takes a whole batch,
        # so ask again, a bounded number of times, until both have answered.
        restarted = set()
        with concurrent.futures.ThreadPoolExecutor(8) as pool:
            for _ in range(20):
                restarted |= set(pool.map(lambda _: bridge.get(0.1), range(16)))
                if len(restarted) >= 2:
                    break
        self.assertEqual(len(restarted), 2)
        self.assertFalse(restarted & workers)

    def test_sigterm_answers_every_request_taken(self):
        # (options, signal): one process and a supervisor of two workers;
        # requests in hand (1 s) and requests the system queued while the
        # stop began are all answered, then the process ends with status 0.
        import concurrent.futures
        for options in ((), ("--workers", "2")):
            with self.subTest(options=options):
                bridge = self.bridge(*options)
                with concurrent.futures.ThreadPoolExecutor(12) as pool:
                    slow = [pool.submit(bridge.get, 1) for _ in range(4)]
                    time.sleep(0.3)
                    bridge.proc.send_signal(signal.SIGTERM)
                    quick = [pool.submit(bridge.get, 0) for _ in range(8)]
                    answered = [f.exception(10) is None for f in slow]
                    self.assertEqual(answered, [True] * 4, [f.exception() for f in slow])
                    # A request arriving once the stop began is either
                    # answered or refused at connection time, never cut.
                    for f in quick:
                        e = f.exception(10)
                        if e is not None:
                            self.assertIsInstance(e, ConnectionRefusedError)
                self.assertEqual(bridge.proc.wait(10), 0)
                err = bridge.proc.stderr.read()
                self.assertNotIn("unanswered", err)
                folder = [line for line in err.splitlines() if "replies in" in line][0].split("replies in ")[1]
                self.assertFalse(os.path.exists(folder))

    def test_single_process_survives_sighup(self):
        bridge = self.bridge()
        pid = bridge.get()
        bridge.proc.send_signal(signal.SIGHUP)
        time.sleep(0.3)
        self.assertEqual(bridge.get(), pid)
        bridge.proc.send_signal(signal.SIGTERM)
        self.assertEqual(bridge.proc.wait(10), 0)
        self.assertIn("reload needs --workers", bridge.proc.stderr.read())

    def test_sighup_replaces_workers_and_the_old_ones_finish(self):
        import concurrent.futures
        bridge = self.bridge("--workers", "2", "--threads", "2")
        with concurrent.futures.ThreadPoolExecutor(8) as pool:
            old = set(pool.map(lambda _: bridge.get(0.1), range(16)))
            held = [pool.submit(bridge.get, 1) for _ in range(2)]
            time.sleep(0.3)
            bridge.proc.send_signal(signal.SIGHUP)
            self.assertTrue(set(f.result(10) for f in held) <= old)
            deadline = time.monotonic() + 10
            while any(alive(pid) for pid in old) and time.monotonic() < deadline:
                time.sleep(0.05)
            self.assertFalse(any(alive(pid) for pid in old))
            new = set(pool.map(lambda _: bridge.get(0.1), range(16)))
        self.assertEqual(len(new), 2)
        self.assertFalse(new & old)


if __name__ == "__main__":
    unittest.main()
