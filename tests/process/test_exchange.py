"""A request through the built gateway to a test script server on 127.0.0.1
and back: what the server receives, what reaches standard output, the exit
status, and what is left in the work directory."""

import os
import plistlib
import signal
import stat
import subprocess
import time
import unittest

from forms import multipart
from gateway import Gateway, closed_port, debug_settings
from script_server import ScriptServer, flatten

HEAD = b"Content-Type: text/plain; charset=utf-8\r\n\r\n"
GET = {"REQUEST_METHOD": "GET", "QUERY_STRING": "a=1&b=x%20y&a=2", "HTTP_COOKIE": "c1=v1; c2=v2"}


def post(body, content_type):
    env = {"REQUEST_METHOD": "POST", "CONTENT_TYPE": content_type, "CONTENT_LENGTH": str(len(body))}
    return env, body


class Requests(unittest.TestCase):
    def exchange(self, env, body=b"", address="127.0.0.1", **server):
        with ScriptServer(**server) as srv, Gateway(debug_settings(srv.port, address)) as gw:
            res = gw.run(env, body)
        self.assertEqual(res.status, 0, res.log)
        self.assertEqual(res.files, [], "the document file is removed")
        self.assertTrue(res.log.endswith("ret 0\n\n\n"), res.log)
        self.assertEqual(len(srv.requests), 1)
        return res, srv.requests[0]

    def test_get_arrives_as_the_document(self):
        res, req = self.exchange(GET)
        self.assertEqual(res.stdout, b"Content-Type: text/plain\r\n\r\nok")
        self.assertEqual(req.desc_type, "utf8")
        doc = req.document
        self.assertEqual(doc["CGI-env"], {"REQUEST_METHOD": "GET", "QUERY_STRING": GET["QUERY_STRING"]})
        self.assertEqual(doc["HTTP_COOKIE"], {"c1": "v1", "c2": "v2"})
        self.assertEqual(doc["a"], ["1", "2"])
        self.assertEqual(doc["b"], "x y")

    def test_urlencoded_post_and_text_xml(self):
        _, req = self.exchange(*post(b"f=1&g=%C3%A9&f=3", "application/x-www-form-urlencoded"))
        self.assertEqual(req.document["f"], ["1", "3"])
        self.assertEqual(req.document["g"], "\u00e9")
        xml = b"<?xml version='1.0'?><methodCall><methodName>m</methodName></methodCall>"
        _, req = self.exchange(*post(xml, "text/xml"))
        self.assertEqual(req.document["xml_rpc"], xml.decode())
        self.assertEqual(req.document["command"], "xml")

    def test_without_address_the_saved_document_is_referenced(self):
        seen = {}

        def look(req):  # while the gateway waits for the reply
            st = os.stat(req.path)
            seen.update(mode=stat.S_IMODE(st.st_mode), name=os.path.basename(req.path))

        res, req = self.exchange(GET, address=None, on_request=look)
        self.assertEqual(req.desc_type, "fsrf")
        self.assertEqual(len(req.data), 80)
        self.assertEqual(seen, {"mode": 0o644, "name": f"xmlin{res.pid}"})
        self.assertEqual(req.document["a"], ["1", "2"])
        self.assertFalse(os.path.exists(req.path))
        # An empty address array means no address as well.
        with ScriptServer() as srv, Gateway(debug_settings(srv.port, address=[])) as gw:
            self.assertEqual(gw.run(GET).status, 0)
        self.assertEqual(srv.requests[0].desc_type, "fsrf")

    def test_arrays_of_ports_and_addresses(self):
        with ScriptServer() as srv, Gateway(debug_settings([str(srv.port)] * 3, address=["127.0.0.1"] * 2)) as gw:
            res = gw.run(GET)
        self.assertEqual((res.status, res.stdout), (0, b"Content-Type: text/plain\r\n\r\nok"))

    def test_uploads_stay_for_the_exchange_and_go_afterwards(self):
        boundary = "XyZ"
        parts = multipart(files=[("f1", "f1.bin", b"one" * 1000), ("f2", "f2.bin", b"\0two")], boundary=boundary)
        seen = {}

        def look(req):
            for name in ("f1", "f2"):
                seen[name] = os.path.getsize(req.document[name]["tfilename"])

        env, body = post(parts, f"multipart/form-data; boundary={boundary}")
        with ScriptServer(on_request=look) as srv, Gateway(debug_settings(srv.port)) as gw:
            res = gw.run(env, body)
        self.assertEqual(seen, {"f1": 3000, "f2": 4})
        self.assertEqual((res.status, res.files), (0, []))
        # Also when the exchange fails (here: the send time limit passes).
        with ScriptServer(mode="full_queue") as srv, Gateway(debug_settings(srv.port, timeout="0.5")) as gw:
            res = gw.run(env, body)
        self.assertEqual((res.status, res.files), (0xF950 & 0xFF, []))


class DocumentFile(unittest.TestCase):
    """The document file "xmlin" plus the process id, made in place of one
    that an earlier process with the same id left behind."""

    def test_stale_document_is_overwritten(self):
        seen = {}

        def look(req):
            st = os.stat(req.path)
            seen.update(mode=stat.S_IMODE(st.st_mode), xml=req.xml)

        with ScriptServer(on_request=look) as srv, Gateway(debug_settings(srv.port, address=None)) as gw:
            stale = 'printf "stale text, longer than nothing" >"$1/xmlin$$" && chmod 666 "$1/xmlin$$"'
            res = gw.run(GET, shell_before=stale)
        self.assertEqual((res.status, res.files), (0, []), res.log)
        self.assertEqual(seen["mode"], 0o644)
        self.assertTrue(seen["xml"].startswith(b"<?xml"), seen["xml"][:40])
        self.assertEqual(srv.requests[0].document["a"], ["1", "2"])

    def test_link_planted_at_the_document_name_is_not_followed(self):
        # Another account that can write the work directory plants a link at
        # the predictable name; the gateway must not write through it (nor
        # change the target's mode) and still sends its document.
        for target in ("victim", "missing"):
            with self.subTest(target), ScriptServer() as srv, \
                    Gateway(debug_settings(srv.port, address=None)) as gw:
                victim = os.path.join(gw.root, "victim")
                with open(victim, "wb") as f:
                    f.write(b"keep me")
                os.chmod(victim, 0o600)
                res = gw.run(GET, shell_before=f'ln -s "{gw.root}/{target}" "$1/xmlin$$"')
                self.assertEqual((res.status, res.files), (0, []), res.log)
                with open(victim, "rb") as f:
                    self.assertEqual(f.read(), b"keep me")
                self.assertEqual(stat.S_IMODE(os.stat(victim).st_mode), 0o600)
                self.assertFalse(os.path.exists(os.path.join(gw.root, "missing")))
                self.assertEqual(srv.requests[0].document["a"], ["1", "2"])

    def test_document_that_cannot_be_created_sends_nothing(self):
        # A folder in the way fails the creation even for root. The uploads
        # are removed all the same.
        env, body = post(b"--B\r\nContent-Disposition: form-data; name=\"f\"; filename=\"f.bin\"\r\n\r\n"
                         b"data\r\n--B--\r\n", "multipart/form-data; boundary=B")
        with ScriptServer() as srv, Gateway(debug_settings(srv.port)) as gw:
            res = gw.run(env, body, shell_before='mkdir "$1/xmlin$$"')
        self.assertEqual((res.status, res.stdout), (0, b""), res.log)
        self.assertEqual(srv.requests, [])
        self.assertIn(f"xmlin{res.pid}: errno 21\n", res.log)
        self.assertTrue(res.log.endswith("ret 0\n\n\n"), res.log)
        self.assertEqual(res.files, [f"xmlin{res.pid}"], "only the folder is left")


class Replies(unittest.TestCase):
    def reply(self, desc_type, data, **server):
        with ScriptServer(reply=(desc_type, data), **server) as srv, Gateway(debug_settings(srv.port)) as gw:
            res = gw.run(GET)
        self.assertEqual(res.status, 0, res.log)
        self.assertEqual(res.files, [])
        return res

    def test_text_types_byte_for_byte(self):
        text = "h\u00e9llo \U0001F600"
        cases = [
            ("utf8", HEAD + b"\xff raw", HEAD + b"\xff raw"),
            ("utxt", (HEAD.decode() + text).encode("utf-16-le"), HEAD + text.encode()),
            ("ut16", b"\xff\xfe" + (HEAD.decode() + text).encode("utf-16-le"), HEAD + text.encode()),
            ("ut16", (HEAD.decode() + text).encode("utf-16-be"), HEAD + text.encode()),
            ("TEXT", HEAD + b"caf\x8e\0cut", HEAD + b"caf\xc3\xa9"),
        ]
        for desc_type, data, out in cases:
            with self.subTest(desc_type=desc_type, data=data[:6]):
                self.assertEqual(self.reply(desc_type, data).stdout, out)

    def test_file_replies_are_copied_whole_and_deleted(self):
        content = HEAD + bytes(range(256)) * 156  # 40000 bytes with the header
        content = content[:40000]
        for desc_type in ("furl", "fsrf"):
            with self.subTest(desc_type=desc_type), Gateway() as holder:
                path = os.path.join(holder.work, "reply")
                with open(path, "wb") as f:
                    f.write(content)
                ref = ("file://" + path).encode() if desc_type == "furl" else path.encode().ljust(80, b"\0")
                res = self.reply(desc_type, ref)
                self.assertEqual(res.stdout, content)
                self.assertFalse(os.path.exists(path))

    def test_reply_in_pieces_and_server_keeping_the_connection(self):
        for server in ({"mode": "split", "piece": 3, "delay": 0.002}, {"mode": "keep_open"}):
            with self.subTest(**server):
                res = self.reply("utf8", HEAD + b"x" * 100, **server)
                self.assertEqual(res.stdout, HEAD + b"x" * 100)


class Failures(unittest.TestCase):
    """Each failure: its exit status, its debug line, nothing on standard
    output, nothing left in the work directory."""

    def check(self, config, code, line, env=GET, body=b""):
        """code: the request's result; the exit status is its low 8 bits."""
        with Gateway(config) as gw:
            res = gw.run(env, body, timeout=60)
        self.assertEqual(res.status, code & 0xFF, res.log)
        self.assertIn(line, res.log)
        self.assertTrue(res.log.endswith(f"ret {code}\n\n\n"), res.log)
        self.assertEqual(res.stdout, b"")
        self.assertEqual(res.files, [])
        return res

    def test_nothing_listening(self):
        self.check(debug_settings(closed_port()), 111, "Sendata err=111\n")

    def test_host_that_does_not_resolve(self):
        # A name with spaces is refused by the resolver itself: no query leaves
        # the machine. getaddrinfo's EAI_NONAME is -2.
        self.check(debug_settings(1234, address="no such host"), -2, "Sendata err=-2\n")

    def test_missing_port(self):
        cfg = debug_settings(0)
        del cfg["remote port"]
        self.check(cfg, -1, 'no "remote port" in config.plist\n')
        self.check(debug_settings([]), -1, 'no "remote port" in config.plist\n')

    def test_server_closing_or_answering_badly(self):
        cases = [
            ({"mode": "close"}, "SocketReceiveData data size=0 err=-2763\n"),
            ({"mode": "too_long", "extra": 1}, "err=-2763\n"),
            ({"reply": b"\0\0\0\x08abcd"}, "err=-1702\n"),
            ({"reply": ("zzzz", b"x")}, "type=zzzz\nBad type. Will return null."),
        ]
        for server, line in cases:
            with self.subTest(**{k: str(v) for k, v in server.items()}), ScriptServer(**server) as srv:
                self.check(debug_settings(srv.port), 0, line)

    def test_web_server_ends_the_wait_for_the_reply(self):
        # lighttpd sends SIGTERM when the client goes away: the gateway stops
        # waiting for a silent script server and cleans up, as after its
        # time limit.
        with ScriptServer(mode="never") as srv, Gateway(debug_settings(srv.port)) as gw:
            env = {"PATH": "/usr/bin:/bin", **GET}
            proc = subprocess.Popen([gw.program], env=env, stdin=subprocess.DEVNULL,
                                    stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
            for _ in range(200):
                if srv.requests:
                    break
                time.sleep(0.05)
            self.assertTrue(srv.requests, "the request reached the script server")
            proc.send_signal(signal.SIGTERM)
            try:
                out, _ = proc.communicate(timeout=20)
            finally:
                proc.kill()
            self.assertEqual((proc.returncode, out), (-1712 & 0xFF, b""))
            self.assertIn("CFStreamReadSync err=-1712\n", gw.log())
            self.assertEqual(gw.files(), [])

    def test_send_time_limit(self):
        # The server's listen queue is full: the connection is never made.
        with ScriptServer(mode="full_queue") as srv:
            self.check(debug_settings(srv.port, timeout="0.5"), -1712, "Sendata err=-1712\n")


if __name__ == "__main__":
    unittest.main()
