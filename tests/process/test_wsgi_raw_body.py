"""Request bodies reach a WSGI application byte for byte through the built
gateway and the bridge when the gateway's "raw-body" setting is on: form
bodies whose rebuilt form would differ (order, escapes, empty fields), text
that is not UTF-8, and multipart bodies with binary uploads."""

import os
import unittest

from forms import field_part, file_part, join_parts
from gateway import Gateway, settings
from script_client import serving
from cgirelay import wsgi

FORM = "application/x-www-form-urlencoded"


def echo(environ, start_response):
    body = environ["wsgi.input"].read()
    start_response("200 OK", [("Content-Type", "application/octet-stream"),
                              ("X-Type", environ.get("CONTENT_TYPE", "")),
                              ("X-Length", environ.get("CONTENT_LENGTH", ""))])
    return [body]


BINARY = bytes(range(256)) * 3 + b"\x00\r\n--not-the-boundary\r\n\x00"
TEXT_FILE = "caf\u00e9 \x01\x02 na\u00efve\n".encode("utf-8")
MIXED = join_parts([
    field_part("b", b"2", boundary="XyZ"),
    field_part("a", b"caf\xc3\xa9", boundary="XyZ"),
    file_part("up", "x.bin", BINARY, boundary="XyZ"),
    field_part("b", b"3", boundary="XyZ"),
], "XyZ")
UTF8_PARTS = join_parts([
    file_part("t", "t.txt", TEXT_FILE, "text/plain", boundary="----b0und"),
    file_part("u", "u.txt", TEXT_FILE + b"\x03", None, boundary="----b0und"),
    field_part("n", "\u00e9t\u00e9".encode("utf-8"), boundary="----b0und"),
], "----b0und")
LATIN1_TEXT = join_parts([field_part("n", b"\xe9t\xe9", boundary="B")], "B")


class RawBody(unittest.TestCase):
    def setUp(self):
        running = serving(wsgi.make_server(echo, "127.0.0.1", 0, allow_users=[os.getuid()]))
        self.server = running.__enter__()
        self.addCleanup(running.__exit__, None, None, None)

    def post(self, gw, content_type, body):
        res = gw.run({"REQUEST_METHOD": "POST", "CONTENT_TYPE": content_type,
                      "CONTENT_LENGTH": str(len(body)), "SCRIPT_NAME": "/app"}, body)
        self.assertEqual(res.status, 0, res.stderr)
        head, _, got = res.stdout.partition(b"\r\n\r\n")
        self.assertTrue(head.startswith(b"Status: 200 OK"), res.stdout[:300])
        headers = dict(line.split(b": ", 1) for line in head.split(b"\r\n")[1:])
        return headers, got

    def test_bodies_arrive_byte_for_byte(self):
        # (name, content type, body, with "all headers" (CONTENT_LENGTH in
        # the document) only)
        cases = [
            ("repeated names in their order", FORM, b"b=2&a=1&b=3", False),
            ("escapes as sent", FORM, b"a*b%2a", False),
            ("an escape that need not be one", FORM, b"%7E", False),
            ("a name without a value, an empty value", FORM, b"flag&empty=", False),
            ("plus and raw UTF-8", FORM, "q=a+b&r=caf\u00e9".encode("utf-8"), False),
            ("bytes that are not UTF-8", FORM, b"x=\xe9\xff&y=%FF", True),
            ("multipart: fields around a binary upload", "multipart/form-data; boundary=XyZ", MIXED, False),
            ("multipart: UTF-8 uploads holding control characters", 'multipart/form-data; boundary=----b0und',
             UTF8_PARTS, False),
            ("multipart: a Latin-1 text field", "multipart/form-data; boundary=B", LATIN1_TEXT, True),
        ]
        for all_headers in (True, False):
            config = settings(self.server.port, **{"raw-body": True, "all headers": all_headers})
            with Gateway(config) as gw:
                for name, ctype, body, needs_length in cases:
                    if needs_length and not all_headers:
                        continue
                    with self.subTest(name, all_headers=all_headers):
                        headers, got = self.post(gw, ctype, body)
                        self.assertEqual(got, body)
                        self.assertEqual(headers[b"X-Type"], ctype.encode())
                        self.assertEqual(headers[b"X-Length"], str(len(body)).encode())

    def test_without_raw_body_the_form_is_rebuilt(self):
        with Gateway(settings(self.server.port, **{"all headers": True})) as gw:
            _, got = self.post(gw, FORM, b"b=2&a=1&b=3")
        self.assertEqual(got, b"b=2&b=3&a=1")


if __name__ == "__main__":
    unittest.main()
