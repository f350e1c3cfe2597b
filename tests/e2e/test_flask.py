"""A Flask application behind lighttpd -> cgirelay -> the WSGI bridge
(python3 -m cgirelay.wsgi), with the gateway's "all headers" and "body"
settings on: what a browser or an API client does reaches the application,
and its answers come back unchanged."""

import hashlib
import http.client
import json
import os
import unittest
import urllib.parse

import webservers
from forms import field_part, file_part, join_parts
from flask_app import image_png, pattern
from gateway import GATEWAY, leftovers, settings, settled
from script_server import WsgiBridge


def request(port, method, path, body=None, headers=None, timeout=120):
    """(status, header list, body) of one request, redirects not followed."""
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=timeout)
    try:
        conn.request(method, path, body, headers or {})
        r = conn.getresponse()
        return r.status, r.getheaders(), r.read()
    finally:
        conn.close()


class FlaskThroughLighttpd(unittest.TestCase):
    SETTINGS = {"all headers": True, "body": True}

    @classmethod
    def setUpClass(cls):
        cls.site = webservers.Site(GATEWAY, prefix="cgirelay-flask-")
        cls.bridge = cls.web = None
        try:
            cls.work = os.path.join(cls.site.cgi_bin, "apptemp")
            cls.bridge = WsgiBridge(cls.site.replies, cls.work)
            cls.site.install("app", settings(cls.bridge.port, **cls.SETTINGS))
            cls.web = webservers.Lighttpd(cls.site).start()
        except BaseException:
            cls.tearDownClass()
            raise

    @classmethod
    def tearDownClass(cls):
        if cls.web:
            cls.web.stop()
        if cls.bridge:
            cls.bridge.stop()
        cls.site.remove()

    def call(self, method, path, body=None, headers=None):
        return request(self.web.port, method, "/cgi-bin/app" + path, body, headers)

    def tearDown(self):
        self.assertEqual(settled(lambda: leftovers(self.work)), [])
        self.assertEqual(settled(lambda: os.listdir(self.site.replies)), [])

    def json_of(self, status, body, expect=200):
        self.assertEqual(status, expect, body[:500])
        return json.loads(body)

    def test_get_with_query(self):
        status, headers, body = self.call("GET", "/hello?name=w%C3%B6rld&x=1&x=2",
                                          headers={"Host": "app.example:8080"})
        self.assertEqual(self.json_of(status, body), {
            "hello": "w\u00f6rld", "args": {"name": ["w\u00f6rld"], "x": ["1", "2"]},
            "host": "app.example:8080", "path": "/hello", "script_root": "/cgi-bin/app"})
        self.assertIn(("Content-Type", "application/json"), headers)

    def test_form_redirect_and_cookie(self):
        status, headers, _ = self.call("POST", "/form", urllib.parse.urlencode({"name": "J\u00fcrgen & co"}),
                                       {"Content-Type": "application/x-www-form-urlencoded"})
        self.assertEqual(status, 303)
        headers = dict((k.lower(), v) for k, v in headers)
        self.assertTrue(headers["location"].endswith("/cgi-bin/app/greet"), headers)
        cookie = headers["set-cookie"].split(";")[0]
        status, _, body = self.call("GET", "/greet", headers={"Cookie": cookie})
        self.assertEqual((status, body.decode()), (200, "Hello again, J\u00fcrgen & co!\n"))

    def test_multi_file_upload(self):
        files = [("files", "a.bin", os.urandom(300_000)), ("files", "b \u00e9.txt", b"second\r\n--x\r\n"),
                 ("other", "empty.dat", b"")]
        body, ctype = webservers.multipart([("note", "several files")],
                                           files)
        status, _, out = self.call("POST", "/upload", body, {"Content-Type": ctype})
        got = self.json_of(status, out)
        self.assertEqual(got["fields"], {"note": ["several files"]})
        self.assertEqual([(f["field"], f["filename"], f["size"], f["sha256"]) for f in got["files"]],
                         [(n, f, len(d), hashlib.sha256(d).hexdigest()) for n, f, d in files])

    def test_json_post(self):
        payload = {"numbers": [1, 2, 39], "text": "gr\u00fc\u00dfe", "nested": {"a": None}}
        status, _, body = self.call("POST", "/api/echo", json.dumps(payload).encode(),
                                    {"Content-Type": "application/json; charset=utf-8"})
        self.assertEqual(self.json_of(status, body), {"received": payload, "sum": 42,
                                                      "content_type": "application/json; charset=utf-8"})

    def test_authorization_header(self):
        status, headers, _ = self.call("GET", "/whoami")
        self.assertEqual(status, 401)
        self.assertIn(("WWW-Authenticate", 'Bearer realm="test"'), headers)
        status, _, body = self.call("GET", "/whoami", headers={"Authorization": "Basic YWxpY2U6c2VjcmV0"})
        self.assertEqual(self.json_of(status, body), {"authorization": "Basic YWxpY2U6c2VjcmV0", "user": "alice"})

    def test_binary_png(self):
        status, headers, body = self.call("GET", "/image.png")
        self.assertEqual(status, 200)
        self.assertIn(("Content-Type", "image/png"), headers)
        self.assertEqual(body, image_png())

    def test_errors_keep_their_status(self):
        for path, status in (("/missing", 404), ("/no/such/route", 404), ("/boom", 500)):
            with self.subTest(path=path):
                got, _, body = self.call("GET", path)
                self.assertEqual(got, status, body[:300])

    def test_large_download(self):
        size = 50 << 20
        status, headers, body = self.call("GET", "/download?size=%d" % size)
        self.assertEqual(status, 200)
        self.assertEqual(len(body), size)
        self.assertEqual(hashlib.sha256(body).digest(), hashlib.sha256(pattern(size)).digest())


class ExactBodiesThroughLighttpd(FlaskThroughLighttpd):
    """The same site with the gateway's "raw-body" on: form bodies reach the
    application byte for byte."""

    SETTINGS = {"all headers": True, "body": True, "raw-body": True}

    def test_form_bodies_byte_for_byte(self):
        boundary = "----WebKitFormBoundaryq1w2e3"
        upload = bytes(range(256)) * 64 + b"\r\n--" + boundary.encode() + b"x\r\n"
        multipart = join_parts([field_part("b", "2", boundary=boundary),
                                file_part("f", "a.bin", upload, boundary=boundary),
                                field_part("a", "1", boundary=boundary)], boundary)
        form = "application/x-www-form-urlencoded"
        # (content type, body, the fields the application parses from it)
        cases = [
            (form, b"b=2&a=1&b=3", {"a": ["1"], "b": ["2", "3"]}),
            (form, b"a*b%2a", {"a*b*": [""]}),
            (form, b"%7E", {"~": [""]}),
            (form, b"flag&empty=", {"flag": [""], "empty": [""]}),
            ("multipart/form-data; boundary=" + boundary, multipart, {"a": ["1"], "b": ["2"]}),
        ]
        for ctype, body, fields in cases:
            with self.subTest(body=body[:40]):
                status, _, got = self.call("POST", "/signed", body, {"Content-Type": ctype})
                self.assertEqual(self.json_of(status, got), {
                    "sha256": hashlib.sha256(body).hexdigest(), "length": len(body),
                    "content_type": ctype, "form": fields})


if __name__ == "__main__":
    unittest.main()
