"""Raw-body capture of URL-encoded requests through the built gateway: which
requests carry "raw-body" in "CGI-env", its text, and the parsed fields that
come with it."""

import unittest

from gateway import Gateway
from script_server import ScriptServer

FORM = "application/x-www-form-urlencoded"


def post(body: bytes, content_type: str = FORM) -> tuple:
    return ({"REQUEST_METHOD": "POST", "CONTENT_TYPE": content_type,
             "CONTENT_LENGTH": str(len(body))}, body)


class RawBody(unittest.TestCase):
    def document(self, env, body=b"", raw_body=True) -> dict:
        config = {"remote address": "127.0.0.1", "raw-body": raw_body}
        with ScriptServer() as srv:
            config["remote port"] = str(srv.port)
            with Gateway(config) as gw:
                res = gw.run(env, body)
        self.assertEqual(res.status, 0, res.stderr)
        self.assertEqual(len(srv.requests), 1)
        return srv.requests[0].document

    def test_which_requests_capture_what(self):
        # (name, (env, body), raw-body text or None for absent, fields)
        cases = [
            ("get keeps the escapes", ({"REQUEST_METHOD": "GET", "QUERY_STRING": "a=1&b=%41+c"}, b""),
             "a=1&b=%41+c", {"a": "1", "b": "A c"}),
            ("get without a query string", ({"REQUEST_METHOD": "GET"}, b""), "", {}),
            ("urlencoded post", post(b"x=%C3%A9&y"), "x=%C3%A9&y", {"x": "\u00e9"}),
            ("post bytes that are not utf-8", post(b"x=\xe9\xff"), "x=\u00e9\u00ff",
             {"x": "\u00c8\u02c7"}),
            ("urlencoded post of length 0", post(b""), None, {}),
            ("text/xml post", post(b"<a/>", "text/xml"), None, {"xml_rpc": "<a/>", "command": "xml"}),
            ("post with another type", post(b"a=1", "text/plain"), None, {}),
            ("other method", ({"REQUEST_METHOD": "PUT", "QUERY_STRING": "a=1"}, b""), None, {}),
        ]
        for name, (env, body), raw, fields in cases:
            with self.subTest(name):
                doc = self.document(env, body)
                self.assertEqual(doc["CGI-env"].get("raw-body"), raw)
                self.assertEqual({k: v for k, v in doc.items() if k != "CGI-env"}, fields)

    def test_switch_off_captures_nothing(self):
        doc = self.document({"REQUEST_METHOD": "GET", "QUERY_STRING": "a=1"}, raw_body=False)
        self.assertNotIn("raw-body", doc["CGI-env"])
        self.assertEqual(doc["a"], "1")


if __name__ == "__main__":
    unittest.main()
