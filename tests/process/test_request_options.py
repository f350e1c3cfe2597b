"""What the request document carries beyond forms and cookies: the content
type in "CGI-env" (always), every request header ("all headers"), and a
body of any other type kept in a file ("body")."""

import os
import random
import signal
import stat
import subprocess
import time
import unittest

from forms import multipart
from gateway import Gateway, LegacyGateway, debug_settings
from script_server import ScriptServer

REPLY = b"Content-Type: text/plain\r\n\r\nok"


def post(body, content_type, method="POST"):
    env = {"REQUEST_METHOD": method, "CONTENT_LENGTH": str(len(body))}
    if content_type is not None:
        env["CONTENT_TYPE"] = content_type
    return env, body


class Run:
    """One gateway run against a script server that records, while the
    gateway waits for its reply, what the "body" file holds."""

    def __init__(self, test, config=None, legacy=False, **server):
        self.test, self.config, self.legacy, self.server = test, config or {}, legacy, server
        self.seen = {}

    def look(self, req):
        body = (req.document or {}).get("body")
        if isinstance(body, dict) and "tfilename" in body:
            path = body["tfilename"]
            st = os.stat(path)
            with open(path, "rb") as f:
                self.seen = {"bytes": f.read(), "mode": stat.S_IMODE(st.st_mode),
                             "dir": os.path.dirname(path) + "/", "name": os.path.basename(path)}

    def __call__(self, env, body=b"", **run):
        make = LegacyGateway if self.legacy else Gateway
        with ScriptServer(on_request=self.look, **self.server) as srv, \
                make(debug_settings(srv.port, debug_cgic=True, **self.config)) as gw:
            self.res = gw.run(env, body=body, **run)
            self.work = gw.work
        self.requests = srv.requests
        return self.res

    def document(self):
        t = self.test
        t.assertEqual((self.res.status, self.res.stdout, self.res.files), (0, REPLY, []), self.res.log)
        t.assertEqual(len(self.requests), 1)
        return self.requests[0].document


class ContentType(unittest.TestCase):
    def test_a_form_cannot_pass_for_an_xml_body(self):
        # Fields named like the text/xml keys: only the content type in
        # "CGI-env" tells the script server which request it got.
        xml = "<?xml version='1.0'?><methodCall><methodName>m</methodName></methodCall>"
        from urllib.parse import urlencode
        form = urlencode({"xml_rpc": xml, "command": "xml"}).encode()
        docs = {}
        for content_type, body in (("application/x-www-form-urlencoded", form), ("text/xml", xml.encode())):
            run = Run(self)
            run(*post(body, content_type))
            docs[content_type] = run.document()
            self.assertEqual(docs[content_type]["xml_rpc"], xml)
            self.assertEqual(docs[content_type]["CGI-env"]["CONTENT_TYPE"], content_type)
        self.assertNotEqual(docs["text/xml"], docs["application/x-www-form-urlencoded"])

    def test_content_type_as_sent_and_only_when_set(self):
        cases = [
            ("with parameters", "text/xml; charset=utf-8", "text/xml; charset=utf-8"),
            ("empty", "", None),
            ("unset", None, None),
        ]
        for legacy in (False, True):
            for name, value, want in cases:
                with self.subTest(name, legacy=legacy):
                    run = Run(self, legacy=legacy)
                    run(*post(b"<x/>", value))
                    self.assertEqual(run.document()["CGI-env"].get("CONTENT_TYPE"), want)


HEADERS = {
    "HTTP_HOST": "example.org:8080", "HTTP_AUTHORIZATION": "Bearer t0k3n",
    "HTTP_IF_NONE_MATCH": '"abc"', "HTTP_X_EMPTY": "", "HTTP_COOKIE": "a=1; b=2",
    "HTTP_USER_AGENT": "tester", "HTTPS": "on", "REQUEST_URI": "/app/x?q=1",
    "REMOTE_PORT": "54321", "SERVER_ADDR": "127.0.0.1", "REMOTE_ADDR": "127.0.0.9",
    "QUERY_STRING": "q=1", "NOT_A_HEADER": "x", "HTTP": "no underscore",
}


class AllHeaders(unittest.TestCase):
    def test_off_by_default_on_with_the_setting(self):
        env, body = post(b"{}", "application/json")
        env.update(HEADERS)
        base = {"REQUEST_METHOD": "POST", "CONTENT_TYPE": "application/json", "HTTP_USER_AGENT": "tester",
                "REMOTE_ADDR": "127.0.0.9", "QUERY_STRING": "q=1"}
        run = Run(self)
        run(env, body)
        self.assertEqual(run.document()["CGI-env"], base)
        # Asking for it explicitly off changes nothing either.
        run = Run(self, {"all headers": False})
        run(env, body)
        self.assertEqual(run.document()["CGI-env"], base)

        run = Run(self, {"all headers": True})
        run(env, body)
        doc = run.document()
        want = dict(base, CONTENT_LENGTH="2", HTTP_HOST="example.org:8080",
                    HTTP_AUTHORIZATION="Bearer t0k3n", HTTP_IF_NONE_MATCH='"abc"',
                    HTTP_COOKIE="a=1; b=2", HTTPS="on", REQUEST_URI="/app/x?q=1",
                    REMOTE_PORT="54321", SERVER_ADDR="127.0.0.1")
        self.assertEqual(doc["CGI-env"], want)
        self.assertEqual(doc["HTTP_COOKIE"], {"a": "1", "b": "2"})

    def test_legacy_program_ignores_the_setting(self):
        env, body = post(b"", None, method="GET")
        env.update(HEADERS)
        run = Run(self, {"all headers": True}, legacy=True)
        run(env, body)
        self.assertNotIn("HTTP_HOST", run.document()["CGI-env"])


class BodyFile(unittest.TestCase):
    def test_off_by_default(self):
        for config in ({}, {"body": False}):
            with self.subTest(config=config):
                run = Run(self, config)
                run(*post(b'{"a": 1}', "application/json"))
                doc = run.document()
                self.assertEqual(sorted(doc), ["CGI-env"])
                self.assertEqual(doc["CGI-env"], {"REQUEST_METHOD": "POST", "CONTENT_TYPE": "application/json"})

    def test_other_bodies_reach_the_script_server_in_a_file(self):
        big = random.Random(7).randbytes(1_500_000)  # several copy blocks, not a multiple of one
        cases = [
            ("json POST", "POST", "application/json", b'{"a": [1, 2, "\\u00e9"]}'),
            ("binary PUT", "PUT", "application/octet-stream", big),
            ("PATCH with parameters", "PATCH", "text/plain; charset=utf-8", b"caf\xc3\xa9\r\n\0end"),
            ("no content type", "DELETE", None, b"\0\1\2"),
            ("one byte", "POST", "application/x-thing", b"x"),
        ]
        for name, method, content_type, body in cases:
            with self.subTest(name):
                run = Run(self, {"body": True})
                run(*post(body, content_type, method))
                doc = run.document()
                want = {"tfilename": doc["body"]["tfilename"], "length": len(body)}
                if content_type is not None:
                    want["content-type"] = content_type
                self.assertEqual(doc["body"], want)
                self.assertEqual(run.seen["bytes"], body)
                self.assertEqual(run.seen["mode"], 0o644)
                self.assertEqual(run.seen["dir"], run.work)
                self.assertRegex(run.seen["name"], r"^cgic[A-Za-z0-9]{6}$")
                self.assertIn("BodyFileInput succeeded", run.res.log)
                self.assertEqual(sorted(doc), ["CGI-env", "body"])

    def test_parsed_bodies_and_empty_bodies_have_no_file(self):
        boundary = "b0UND"
        form = multipart([("f", "v")], boundary=boundary)
        cases = [
            ("url-encoded", post(b"f=v", "application/x-www-form-urlencoded"), {"f": "v"}),
            ("multipart", post(form, f"multipart/form-data; boundary={boundary}"), {"f": "v"}),
            ("text/xml", post(b"<x/>", "Text/XML"), {"xml_rpc": "<x/>", "command": "xml"}),
            ("no length", post(b"", "application/json"), {}),
            ("GET", ({"REQUEST_METHOD": "GET", "QUERY_STRING": "f=v", "CONTENT_LENGTH": "3",
                      "CONTENT_TYPE": "application/json"}, b"abc"), {"f": "v"}),
        ]
        for name, (env, body), fields in cases:
            with self.subTest(name):
                run = Run(self, {"body": True})
                run(env, body)
                doc = run.document()
                doc.pop("CGI-env")
                self.assertEqual(doc, fields)

    def test_short_body_fails_and_leaves_nothing(self):
        env, _ = post(b"x" * 100_000, "application/json")
        for sent in (b"", b"x" * 99_999):
            with self.subTest(sent=len(sent)):
                run = Run(self, {"body": True})
                res = run(env, sent)
                self.assertEqual((res.status, res.stdout, res.files), (255, b"", []))
                self.assertEqual(run.requests, [])
                self.assertIn("BodyFileInput failed", res.log)

    def test_signal_ends_a_body_that_stops_arriving(self):
        # The web server gives up on a client that stopped sending: the wait
        # for the rest of the body ends, the partial file goes.
        with ScriptServer() as srv, Gateway(debug_settings(srv.port, debug_cgic=True, body=True)) as gw:
            env = {"PATH": "/usr/bin:/bin", "REQUEST_METHOD": "POST", "CONTENT_TYPE": "application/json",
                   "CONTENT_LENGTH": "1000000"}
            proc = subprocess.Popen([gw.program], env=env, stdin=subprocess.PIPE,
                                    stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
            try:
                proc.stdin.write(b"x" * 300_000)
                proc.stdin.flush()
                for _ in range(200):
                    if any(n.startswith("cgic") for n in gw.files()):
                        break
                    time.sleep(0.05)
                self.assertTrue(gw.files(), "the body file exists while the body arrives")
                proc.send_signal(signal.SIGTERM)
                out = proc.stdout.read()
                proc.wait(timeout=20)
            finally:
                proc.kill()
                proc.stdin.close()
                proc.stdout.close()
            self.assertEqual((proc.returncode, out), (255, b""))
            self.assertEqual(gw.files(), [])
            self.assertEqual(srv.requests, [])


if __name__ == "__main__":
    unittest.main()
