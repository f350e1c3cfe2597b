"""The legacy program end to end: requests through both of its transports to a
test script server on 127.0.0.1, its work directory taken from SCRIPT_NAME
under a fixed root, and the behaviours in which it differs from the current
program.

The program under test is cgirelay-legacy-test, the legacy program built
with its root in the build folder (CGIRELAY_LEGACY_TEST_ROOT)."""

import os
import shutil
import tempfile
import unittest

from forms import field_part, file_part, join_parts, post_env
from gateway import LEGACY_TEST_ROOT, LegacyGateway, closed_port, debug_settings
from script_server import ScriptServer, fsref

HEAD = b"Content-Type: text/plain\r\n\r\n"


GET = {"REQUEST_METHOD": "GET", "QUERY_STRING": "a=1&b=x%20y&a=2",
       "HTTP_ACCEPT": "text/html", "HTTP_ACCEPT_LANGUAGE": "de", "HTTP_ACCEPT_ENCODING": "gzip"}


class Transports(unittest.TestCase):
    def run_request(self, server, config_extra=None, env=GET, body=b"", address="127.0.0.1"):
        with server as srv, LegacyGateway(debug_settings(srv.port, address, **(config_extra or {}))) as gw:
            res = gw.run(env, body=body)
            self.script_name = gw.script_name
        return res, srv

    def test_stream_transport(self):
        res, srv = self.run_request(ScriptServer(reply=("utf8", HEAD + b"stream")))
        self.assertEqual(res.status, 0, res.log)
        self.assertEqual(res.stdout, HEAD + b"stream")
        self.assertEqual(res.files, [])
        doc = srv.requests[0].document
        self.assertEqual(srv.requests[0].desc_type, "utf8")
        self.assertEqual(doc["a"], ["1", "2"])
        self.assertEqual(doc["b"], "x y")
        # The first 17 variables only.
        self.assertEqual(doc["CGI-env"], {"REQUEST_METHOD": "GET", "QUERY_STRING": GET["QUERY_STRING"],
                                          "HTTP_ACCEPT": "text/html", "SCRIPT_NAME": self.script_name})
        log = res.log
        for line in ("config.plist ok\n", "read ok\n", "plist ok\n", "use stream true\n",
                     "socket connected\n", "Sendata err=0\n",
                     "CFStreamReadSync_CallBack kCFStreamEventEndEncountered\n",
                     "CFRunLoopRunInMode result=2\n", "   %d chars received\n" % len(HEAD + b"stream"),
                     "ret 0\n\n\n"):
            self.assertIn(line, log)
        self.assertNotIn("read request ok", log)
        # Dated blocks before the first line of the process and the reply's
        # line only.
        self.assertEqual(log.count("\npid=%d, " % res.pid), 2, log)

    def test_stream_transport_reads_a_reply_in_pieces(self):
        reply = HEAD + b"many small pieces"
        res, _ = self.run_request(ScriptServer(reply=("utf8", reply), mode="split", piece=20,
                                               delay=0.05))
        self.assertEqual(res.status, 0, res.log)
        self.assertEqual(res.stdout, reply)
        line = "CFStreamReadSync_CallBack kCFStreamEventHasBytesAvailable %d\n"
        self.assertGreaterEqual(res.log.count(line.split(" %d")[0]), 2, res.log)
        frame = 4 + 16 + len(reply) + len(reply) % 2  # length, header, data, pad byte
        self.assertIn(line % frame, res.log)

    def test_socket_transport(self):
        res, srv = self.run_request(ScriptServer(reply=("utf8", HEAD + b"socket")),
                                    {"use socket": "1"})
        self.assertEqual(res.status, 0, res.log)
        self.assertEqual(res.stdout, HEAD + b"socket")
        self.assertEqual(srv.requests[0].document["a"], ["1", "2"])
        self.assertIn("use socket true\nsocket connected\nSendata err=0\n", res.log)
        self.assertEqual(res.files, [])

    def test_socket_transport_needs_the_reply_in_one_delivery(self):
        res, srv = self.run_request(ScriptServer(reply=("utf8", HEAD + b"split"), mode="split",
                                                 piece=8, delay=0.2), {"use socket": "1"})
        self.assertEqual(res.status, 0, res.log)
        self.assertEqual(res.stdout, b"")
        self.assertIn("err=-2763\n", res.log)

    def test_socket_transport_without_server(self):
        with LegacyGateway(debug_settings(closed_port(), **{"use socket": "7"})) as gw:
            res = gw.run(GET)
        self.assertEqual(res.status, 255)
        self.assertEqual(res.stdout, b"")
        self.assertIn("use socket true\nno connection\n", res.log)

    def test_use_socket_zero_is_the_stream(self):
        res, _ = self.run_request(ScriptServer(), {"use socket": "0"})
        self.assertEqual(res.status, 0, res.log)
        self.assertIn("use stream true\n", res.log)

    def test_address_is_numeric_only(self):
        # A host name is no dotted-decimal address: it reads as 0.0.0.0,
        # which reaches this machine.
        res, srv = self.run_request(ScriptServer(reply=("utf8", b"x")), address="localhost")
        self.assertEqual(res.stdout, b"x")
        self.assertEqual(len(srv.requests), 1)

    def test_without_address_the_document_is_referenced_on_this_machine(self):
        for extra in ({}, {"use socket": "1"}):
            with self.subTest(**extra):
                res, srv = self.run_request(ScriptServer(reply=("utf8", b"ok")), extra, address=None)
                self.assertEqual(res.stdout, b"ok", res.log)
                req = srv.requests[0]
                self.assertEqual(req.desc_type, "fsrf")
                self.assertTrue(req.path_existed)
                self.assertEqual(req.document["a"], ["1", "2"])
                self.assertEqual(res.files, [])


class WorkDirectory(unittest.TestCase):
    def test_script_name_rule(self):
        with ScriptServer(reply=("utf8", b"ok")) as srv, LegacyGateway(debug_settings(srv.port)) as gw:
            name = gw.script_name[len("/cgi-bin/"):]
            # Beside the root, a directory that a ".." would reach: it must
            # stay unused.
            outside = os.path.join(os.path.dirname(LEGACY_TEST_ROOT.rstrip("/")), name + "temp")
            os.mkdir(outside)
            try:
                shutil.copy(os.path.join(gw.work, "config.plist"), outside)
                cases = [
                    ("any first 9 characters", "123456789" + name, 0, b"ok"),
                    ("unset", None, 255, b""),
                    ("empty", "", 255, b""),
                    ("shorter than 9", "/cgi-bin", 255, b""),
                    ("parent segment", "/cgi-bin/../" + name, 255, b""),
                    ("parent segment inside", "/cgi-bin/x/../../" + name, 255, b""),
                ]
                for label, script, status, out in cases:
                    with self.subTest(label):
                        res = gw.run(dict(GET, SCRIPT_NAME=script))
                        self.assertEqual(res.status, status, res.log)
                        self.assertEqual(res.stdout, out)
                self.assertFalse(os.path.exists(os.path.join(outside, "debug")),
                                 "a request worked outside the root")
            finally:
                shutil.rmtree(outside)
            # Only the one good request reached the server.
            self.assertEqual(len(srv.requests), 1)

    def test_dots_within_a_name_are_fine(self):
        with ScriptServer(reply=("utf8", b"ok")) as srv, LegacyGateway(debug_settings(srv.port)) as gw:
            dotted = gw.work[:-len("temp/")] + "..v2temp/"
            os.rename(gw.work, dotted)
            gw.work = dotted
            res = gw.run(dict(GET, SCRIPT_NAME=gw.script_name + "..v2"))
        self.assertEqual(res.status, 0, res.log)
        self.assertEqual(res.stdout, b"ok")


class Differences(unittest.TestCase):
    def test_only_text_replies_are_rendered(self):
        with tempfile.NamedTemporaryFile(delete=False) as f:
            f.write(b"file content")
        try:
            for reply in (("fsrf", fsref(f.name)), ("furl", b"file://" + f.name.encode()),
                          ("ut16", b"\xff\xfeh\x00i\x00")):
                with self.subTest(reply[0]):
                    with ScriptServer(reply=reply) as srv, LegacyGateway(debug_settings(srv.port)) as gw:
                        res = gw.run(GET)
                    self.assertEqual(res.status, 0)
                    self.assertEqual(res.stdout, b"")
                    self.assertIn("Bad type. Will return null.", res.log)
                    self.assertTrue(os.path.exists(f.name), "a named file is left alone")
        finally:
            os.unlink(f.name)

    def test_converted_text_is_logged_whole_or_as_an_excerpt(self):
        short = "caf\u00e9 " * 10
        long_text = "".join(chr(0x41 + i % 26) for i in range(3000))
        cases = [("TEXT", short.encode("mac_roman"), short),
                 ("utxt", long_text.encode("utf-16-le"), long_text)]
        for kind, data, text in cases:
            with self.subTest(kind):
                with ScriptServer(reply=(kind, data)) as srv, LegacyGateway(debug_settings(srv.port)) as gw:
                    res = gw.run(GET)
                    log = gw.log_bytes()
                self.assertEqual(res.stdout, text.encode())
                raw = text.encode()
                if len(raw) <= 1000:
                    self.assertIn(b" chars received\n" + raw, log)
                else:
                    self.assertIn(b" chars received\n" + raw[:500] + b"\n...\n" + raw[-500:], log)

    def test_uploads_without_progress_space_check_or_raw_body(self):
        body = join_parts([field_part("AvailableSpace", b"1"), field_part("Progressbar", b"id7"),
                           file_part("f", "a.txt", b"uploaded bytes", content_type=None)])
        env = post_env(body)
        seen = {}

        def on_request(req):
            path = req.document["f"]["tfilename"]
            seen["path"] = path
            with open(path, "rb") as f:
                seen["data"] = f.read()

        config_extra = {"Progressbar": False, "raw-body": True}
        with ScriptServer(reply=("utf8", b"ok"), on_request=on_request) as srv, \
                LegacyGateway(debug_settings(srv.port, **config_extra)) as gw:
            folder = tempfile.mkdtemp()
            gw.write_config(debug_settings(srv.port, **config_extra, **{"Progressbar-Folder": folder}))
            res = gw.run(env, body=body)
            left = os.listdir(folder)
            shutil.rmtree(folder)
            work = gw.work
        self.assertEqual(res.status, 0, res.log)  # no space check refuses it
        self.assertEqual(res.stdout, b"ok")
        self.assertEqual(seen["data"], b"uploaded bytes")
        self.assertTrue(seen["path"].startswith(work + "/cgic"), seen["path"])  # doubled "/"
        self.assertEqual(left, [], "no progress list")
        self.assertNotIn("raw-body", srv.requests[0].document["CGI-env"])
        self.assertNotIn("cgiOverspace", srv.requests[0].document["CGI-env"])
        self.assertEqual(res.files, [])

    def test_progress_and_service_settings_are_not_read(self):
        # A progress responder setting would answer a poll instead of
        # relaying; a service would be browsed for instead of the address.
        for extra in ({"Progressbar": True}, {"service": "_cgirelay-none._tcp"}):
            with self.subTest(**extra):
                with ScriptServer(reply=("utf8", b"relayed")) as srv, \
                        LegacyGateway(debug_settings(srv.port, **extra)) as gw:
                    res = gw.run(GET)
                self.assertEqual(res.status, 0, res.log)
                self.assertEqual(res.stdout, b"relayed")
                self.assertNotIn("Looking for service", res.log)

    def test_streaming_is_not_read(self):
        # No offer in the document, and a streamed reply is a type it does
        # not know.
        with ScriptServer(reply=("strm", HEAD)) as srv, LegacyGateway(debug_settings(srv.port, streaming=True)) as gw:
            res = gw.run(GET)
        self.assertEqual((res.status, res.stdout), (0, b""), res.log)
        self.assertIn("Bad type. Will return null.", res.log)
        self.assertNotIn("reply-stream", srv.requests[0].document["CGI-env"])

    def test_server_settings_are_single_strings(self):
        with ScriptServer() as srv, LegacyGateway({"debug": True, "remote port": [str(srv.port)],
                                                   "remote address": "127.0.0.1"}) as gw:
            res = gw.run(GET)
        self.assertEqual(res.status, 255)
        self.assertIn('no "remote port" in config.plist\n', res.log)
        self.assertEqual(srv.requests, [])


if __name__ == "__main__":
    unittest.main()
