"""The gateway behind real web servers: lighttpd, Apache httpd (mod_cgi),
nginx with fcgiwrap and busybox httpd, each a private instance on 127.0.0.1
configured from examples/, run the same tests against the test script
server, concurrency included."""

import concurrent.futures
import hashlib
import http.client
import json
import os
import unittest
import urllib.parse

import webservers
from gateway import GATEWAY, leftovers, settings, settled
from script_server import EchoServer, ExampleScriptServer


class WebServerCase:
    SERVER = None  # a webservers.WebServer class
    PASSES_OTHER_BODIES = True  # a PUT's body reaches a CGI program
    CLIENTS = 200  # clients at once in the concurrency test

    @classmethod
    def setUpClass(cls):
        # Class clean-ups run even when a later step fails (a web server
        # that does not start), so nothing started here outlives the class.
        cls.site = webservers.Site(GATEWAY)
        cls.addClassCleanup(cls.site.remove)
        cls.script = EchoServer(cls.site.replies)
        cls.addClassCleanup(cls.script.stop)
        cls.work = cls.site.install("relay", settings(cls.script.port, debug=True))
        cls.example = ExampleScriptServer(cls.site.replies)
        cls.addClassCleanup(cls.example.stop)
        cls.example_work = cls.site.install("example", settings(cls.example.port))
        cls.options_work = cls.site.install("options", settings(
            cls.script.port, debug=True, body=True, **{"all headers": True}))
        cls.web = cls.SERVER(cls.site)
        cls.addClassCleanup(cls.web.stop)
        cls.web.start()

    def call(self, path, data=None, headers=None):
        status, hdrs, body = webservers.http(self.web.url("/cgi-bin/relay" + path), data, headers)
        self.assertEqual(status, 200, body[:300])
        return hdrs, json.loads(body)

    def assertNothingLeft(self):
        self.assertEqual(settled(lambda: leftovers(self.work)), [])
        self.assertEqual(settled(lambda: os.listdir(self.site.replies)), [])

    def test_get_query_and_cookies(self):
        hdrs, doc = self.call("?a=1&b=x%20y&a=2&t=%C3%A9t%C3%A9",
                              headers={"Cookie": "s=abc; t= 2"})
        self.assertEqual(hdrs["Content-Type"], "application/json")
        self.assertEqual(doc["fields"], {"a": ["1", "2"], "b": "x y", "t": "été"})
        self.assertEqual(doc["cookies"], {"s": "abc", "t": " 2"})
        self.assertEqual(doc["env"]["REQUEST_METHOD"], "GET")
        self.assertNothingLeft()

    def test_urlencoded_post(self):
        body = urllib.parse.urlencode({"name": "Jürgen", "text": "line1\r\nline2"}).encode()
        _, doc = self.call("", body, {"Content-Type": "application/x-www-form-urlencoded"})
        self.assertEqual(doc["fields"], {"name": "Jürgen", "text": "line1\r\nline2"})

    def test_uploads_arrive_intact_and_are_removed(self):
        big = os.urandom(300_000)
        small = b"\r\n--not a boundary\r\n-\r\n"
        body, ctype = webservers.multipart([("note", "two files")],
                                           [("big", "big.bin", big), ("small", "s.txt", small)])
        _, doc = self.call("", body, {"Content-Type": ctype})
        self.assertEqual(doc["fields"], {"note": "two files"})
        self.assertEqual(doc["files"]["big"]["sha256"], hashlib.sha256(big).hexdigest())
        self.assertEqual(doc["files"]["small"]["size"], len(small))
        self.assertEqual(doc["files"]["small"]["filename"], "s.txt")
        # The temporary files existed while the script server ran, in the
        # work directory, and are gone now.
        self.assertEqual(len(doc["files_seen"]), 2)
        for path in doc["files_seen"]:
            self.assertEqual(os.path.dirname(path), self.work)
            self.assertFalse(os.path.exists(path))
        self.assertNothingLeft()

    def test_file_reply_is_copied_and_deleted(self):
        _, doc = self.call("?mode=file&x=1")
        self.assertEqual(doc["fields"], {"mode": "file", "x": "1"})
        self.assertNothingLeft()

    def test_bodies_the_gateway_leaves_unread(self):
        # A body type the gateway does not parse, with a reply longer than a
        # pipe buffer, and an upload the space check refuses: the reply
        # reaches the client whole on every server (fcgiwrap and Apache write
        # the whole body before they read the reply).
        data = os.urandom(500_000)
        body, ctype = webservers.multipart([("AvailableSpace", "1000")], [("f", "big.bin", data)])
        json_body = json.dumps({"data": data.hex()}).encode()
        cases = [
            ("json", "?pad=300000", json_body, "application/json"),
            ("refused upload", "", body, ctype),
        ]
        for name, query, data, ctype in cases:
            with self.subTest(name):
                _, doc = self.call(query, data, {"Content-Type": ctype})
                self.assertEqual(doc["env"]["REQUEST_METHOD"], "POST")
                if query:
                    self.assertEqual(len(doc["pad"]), 300_000)
                else:
                    self.assertEqual(doc["env"]["cgiOverspace"], len(body) - 1000)
                self.assertNothingLeft()

    def test_other_bodies_and_every_header_with_the_settings(self):
        # "body": a JSON POST and a binary PUT reach the script server in a
        # file, also with a reply longer than a pipe buffer; "all headers":
        # Host and Authorization in CGI-env.
        data = os.urandom(500_000)
        cases = [
            ("json", "POST", "?pad=300000", json.dumps({"data": data[:1000].hex()}).encode(),
             "application/json; charset=utf-8"),
            ("binary put", "PUT", "", data, "application/octet-stream"),
        ]
        for name, method, query, body, ctype in cases:
            with self.subTest(name):
                status, _, out = webservers.http(
                    self.web.url("/cgi-bin/options" + query), body,
                    {"Content-Type": ctype, "Authorization": "Bearer t0k3n"}, method=method)
                self.assertEqual(status, 200, out[:300])
                doc = json.loads(out)
                self.assertEqual(doc["env"]["REQUEST_METHOD"], method)
                self.assertEqual(doc["env"]["CONTENT_TYPE"], ctype)
                self.assertTrue(doc["env"]["HTTP_HOST"].startswith("127.0.0.1"), doc["env"])
                # Apache passes it only with CGIPassAuth On (in the example).
                self.assertEqual(doc["env"].get("HTTP_AUTHORIZATION"), "Bearer t0k3n")
                if method != "POST" and not self.PASSES_OTHER_BODIES:
                    # No CONTENT_LENGTH (only HTTP_CONTENT_LENGTH): no body.
                    self.assertNotIn("body", doc)
                    continue
                self.assertEqual(doc["body"], {"content-type": ctype, "length": len(body),
                                               "size": len(body),
                                               "sha256": hashlib.sha256(body).hexdigest()})
                self.assertEqual(len(doc["files_seen"]), 1)
                self.assertFalse(os.path.exists(doc["files_seen"][0]))
                self.assertEqual(settled(lambda: leftovers(self.options_work)), [])

    def test_chunked_body_arrives_whole_or_is_refused(self):
        # A server that decodes the chunks passes their length; one that
        # does not gets 411, never an empty form with 200.
        for size in (7, 300_000):
            with self.subTest(size=size):
                body = b"a=1&b=" + b"x" * size
                conn = http.client.HTTPConnection("127.0.0.1", self.web.port, timeout=60)
                try:
                    conn.request("POST", "/cgi-bin/relay", encode_chunked=True,
                                 body=(body[i:i + 65536] for i in range(0, len(body), 65536)),
                                 headers={"Content-Type": "application/x-www-form-urlencoded"})
                    resp = conn.getresponse()
                    out = resp.read()
                finally:
                    conn.close()
                if resp.status == 200:
                    self.assertEqual(json.loads(out)["fields"], {"a": "1", "b": "x" * size})
                else:
                    self.assertEqual(resp.status, 411, out[:300])
                self.assertNothingLeft()

    def test_work_directory_is_not_served(self):
        # Nothing of the work directory (settings, debug log) comes back over
        # HTTP, by any path that leads there.
        self.call("?x=1")
        secrets = []
        for name in ("config.plist", "debug"):
            with open(os.path.join(self.work, name), "rb") as f:
                secrets.append(f.read()[-200:])
        rel = os.path.relpath(self.work, self.site.root)  # cgi-bin/relaytemp
        paths = []
        for name in ("config.plist", "debug", ""):
            paths += ["/%s/%s" % (rel, name), "/cgi-bin/relay/../relaytemp/%s" % name,
                      "/cgi-bin/%%2e%%2e/%s/%s" % (rel, name), "/../%s/%s" % (rel, name),
                      "/relaytemp/%s" % name]
        for path in paths:
            with self.subTest(path=path):
                status, _, out = webservers.http(self.web.url(path))
                for secret in secrets:
                    self.assertNotIn(secret, out)
                self.assertNotIn(b"remote port", out)
        assert_work_directory_refused(self, self.web, "relay")


def assert_work_directory_refused(case, web, name):
    """The work directory of /cgi-bin/<name> is refused by the server's own
    rule (403 or 404, not the 500 of trying to run a file there), and the
    program is run, not sent."""
    for path in ("/cgi-bin/%stemp/config.plist" % name, "/cgi-bin/%stemp/debug" % name,
                 "/cgi-bin/%stemp/" % name):
        with case.subTest(path=path):
            status, _, out = webservers.http(web.url(path))
            case.assertIn(status, (403, 404), out[:200])
    status, _, out = webservers.http(web.url("/cgi-bin/%s?x=1" % name))
    case.assertFalse(out.startswith(b"\x7fELF"), "the program was sent as a file")

    def test_concurrent_requests_and_uploads(self):
        """200 requests (CLIENTS at once), 50 of them multipart uploads,
        through the example script server; every answer belongs to its own
        request, and nothing is left behind in the work directory."""
        def one(i):
            if i % 4 == 0:
                data = os.urandom(20_000 + i * 97)
                body, ctype = webservers.multipart([("id", "req%d" % i)], [("f", "f%d.bin" % i, data)],
                                                   boundary="----b%d" % i)
                query = "?reply=file" if i % 8 == 0 else ""
                status, _, out = webservers.http(self.web.url("/cgi-bin/example" + query), body,
                                                 {"Content-Type": ctype}, timeout=120)
                return i, status, out, len(data)
            status, _, out = webservers.http(self.web.url("/cgi-bin/example?id=req%d" % i), timeout=120)
            return i, status, out, None

        with concurrent.futures.ThreadPoolExecutor(max_workers=self.CLIENTS) as pool:
            results = list(pool.map(one, range(200)))
        uploads = 0
        for i, status, out, size in results:
            with self.subTest(request=i):
                self.assertEqual(status, 200, out[:200])
                page = out.decode()
                self.assertIn("<tr><th>id</th><td>req%d</td></tr>" % i, page)
                if size is not None:
                    uploads += 1
                    self.assertIn("f%d.bin (application/octet-stream, %d bytes)" % (i, size), page)
        self.assertEqual(uploads, 50)
        self.assertEqual(settled(lambda: leftovers(self.example_work)), [])
        self.assertEqual(settled(lambda: os.listdir(self.site.replies)), [])


class LighttpdTest(WebServerCase, unittest.TestCase):
    SERVER = webservers.Lighttpd


class LighttpdStaticFileFirstTest(unittest.TestCase):
    """A hand-written lighttpd.conf that loads mod_staticfile before mod_cgi
    (as Debian's own does before conf-enabled/): the example's rules still
    keep the work directory and the program from being sent as files."""

    @classmethod
    def setUpClass(cls):
        cls.site = webservers.Site(GATEWAY)
        cls.addClassCleanup(cls.site.remove)
        cls.script = EchoServer(cls.site.replies)
        cls.addClassCleanup(cls.script.stop)
        cls.work = cls.site.install("relay", settings(cls.script.port, debug=True))
        cls.web = webservers.Lighttpd(cls.site, first_modules=("mod_staticfile",))
        cls.addClassCleanup(cls.web.stop)
        cls.web.start()

    def test_work_directory_and_program_are_not_sent(self):
        status, _, out = webservers.http(self.web.url("/cgi-bin/relay?x=1"))
        self.assertEqual((status, json.loads(out)["fields"]), (200, {"x": "1"}))
        assert_work_directory_refused(self, self.web, "relay")


class ApacheTest(WebServerCase, unittest.TestCase):
    SERVER = webservers.Apache


class NginxTest(WebServerCase, unittest.TestCase):
    SERVER = webservers.Nginx


class BusyboxTest(WebServerCase, unittest.TestCase):
    SERVER = webservers.Busybox
    # busybox httpd listens with a queue of 9 connections; a larger burst
    # overflows it, and some uploads then meet a reset (SYN cookies that do
    # not validate; 100 at once: about one in seven, with a three-line shell
    # CGI program as well as with the gateway).
    CLIENTS = 8
    # busybox httpd hands a CGI program the body of a POST only.
    PASSES_OTHER_BODIES = False


if __name__ == "__main__":
    unittest.main()
