"""Multipart forms whose parts used to be lost or corrupted, through both
programs: several files sent under one name, and part headers with an empty
value."""

import os
import unittest

from forms import field_part, file_part, join_parts, post_env
from gateway import Gateway, LegacyGateway
from script_server import ScriptServer

OK = b"Content-Type: text/plain\r\n\r\nok"


def post(parts):
    body = join_parts(parts)
    return post_env(body), body


class FileContents:
    """Script server hook: the bytes at every temporary path of the document,
    read while the gateway waits for the answer."""

    def __init__(self):
        self.by_path = {}

    def __call__(self, request):
        def visit(value):
            if isinstance(value, dict) and "tfilename" in value:
                with open(value["tfilename"], "rb") as f:
                    self.by_path[value["tfilename"]] = f.read()
            elif isinstance(value, list):
                for v in value:
                    visit(v)
        for value in (request.document or {}).values():
            visit(value)


class FormParts(unittest.TestCase):
    def run_both(self, env, body, extra_env=None):
        """(label, result, document, file contents) for each program."""
        for label, make in (("current", Gateway), ("legacy", LegacyGateway)):
            seen = FileContents()
            with ScriptServer(reply=("utf8", OK), on_request=seen) as srv, \
                    make({"debug": True, "remote address": "127.0.0.1",
                          "remote port": str(srv.port)}) as gw:
                res = gw.run({**env, **(extra_env or {})}, body=body)
                doc = srv.requests[0].document if srv.requests else None
                yield label, res, doc, seen.by_path

    def test_several_files_under_one_name_all_reach_the_script_server(self):
        # What a browser sends for <input type="file" multiple> with three
        # files, then a second input of another name, then a name clash with
        # an earlier plain field.
        files = [("a.txt", b"first file\r\n"), ("b.bin", bytes(range(256)) * 40),
                 ("c.txt", b"")]
        env, body = post([file_part("docs", n, d) for n, d in files]
                         + [field_part("note", b"plain"),
                            file_part("note", "late.txt", b"dropped")])
        for label, res, doc, contents in self.run_both(env, body):
            with self.subTest(label):
                self.assertEqual(res.status, 0, res.log)
                self.assertEqual(res.stdout, OK)
                docs = doc["docs"]
                self.assertIsInstance(docs, list)
                self.assertEqual([d["filename"] for d in docs], [n for n, _ in files])
                self.assertEqual([d["content-type"] for d in docs],
                                 ["application/octet-stream"] * 3)
                self.assertEqual([contents[d["tfilename"]] for d in docs],
                                 [d for _, d in files])
                self.assertEqual(len({d["tfilename"] for d in docs}), 3)
                # an earlier plain field keeps its value
                self.assertEqual(doc["note"], "plain")
                # every upload, the dropped one included, is gone afterwards
                for path in contents:
                    self.assertFalse(os.path.exists(path), path)
                self.assertEqual(res.files, [])

    def test_cookies_keep_their_place_against_files_of_their_name(self):
        env, body = post([file_part("HTTP_COOKIE", "x.txt", b"1"),
                          file_part("HTTP_COOKIE", "y.txt", b"2")])
        for label, res, doc, _ in self.run_both(env, body, {"HTTP_COOKIE": "filename=z"}):
            with self.subTest(label):
                self.assertEqual(res.status, 0, res.log)
                self.assertEqual(doc["HTTP_COOKIE"], {"filename": "z"})
                self.assertEqual(res.files, [])

    def test_form_fields_never_take_the_cookie_or_environment_keys(self):
        # A cross-site form sends no cookies (SameSite=Lax); a file field
        # named HTTP_COOKIE must not become the cookies the script server
        # reads, nor a field named CGI-env its environment.
        evil = "x; csrftoken=EVIL; sessionid=ATTACKER"
        multipart_env, multipart_body = post([
            file_part("HTTP_COOKIE", evil, b"cookie file"),
            field_part("CGI-env", b"REMOTE_USER=admin"),
            file_part("CGI-env", evil, b"env file"),
            field_part("HTTP_COOKIE", b"csrftoken=EVIL"),
            field_part("kept", b"yes"),
        ])
        form = b"HTTP_COOKIE=csrftoken%3DEVIL&CGI-env=REMOTE_USER%3Dadmin&kept=yes"
        cases = [
            # (name, environment, body)
            ("multipart", multipart_env, multipart_body),
            ("url-encoded", {"REQUEST_METHOD": "POST", "CONTENT_LENGTH": str(len(form)),
                             "CONTENT_TYPE": "application/x-www-form-urlencoded"}, form),
            ("query string", {"REQUEST_METHOD": "GET", "QUERY_STRING": form.decode()}, b""),
        ]
        for name, env, body in cases:
            for label, res, doc, contents in self.run_both(env, body, {"SERVER_NAME": "s"}):
                with self.subTest(name, program=label):
                    self.assertEqual(res.status, 0, res.log)
                    self.assertNotIn("HTTP_COOKIE", doc)
                    self.assertEqual(doc["CGI-env"]["SERVER_NAME"], "s")
                    self.assertNotIn("REMOTE_USER", doc["CGI-env"])
                    self.assertEqual(doc["kept"], "yes")
                    self.assertIn("form field named HTTP_COOKIE left out: the name is the "
                                  "request's own\n", res.log)
                    self.assertEqual(contents, {})
                    self.assertEqual(res.files, [])

    def test_empty_header_value_keeps_the_part_and_the_next_one(self):
        env, body = post([
            file_part("up", "empty-type.txt", b"file data", content_type=""),
            field_part("a", b"first", "X-Note:"),
            field_part("b", b"second", "Content-Type:   "),
            field_part("c", b"third"),
        ])
        self.assertIn(b"Content-Type:\r\n\r\nfile data", body)
        for label, res, doc, contents in self.run_both(env, body):
            with self.subTest(label):
                self.assertEqual(res.status, 0, res.log)
                self.assertEqual(doc["up"]["filename"], "empty-type.txt")
                self.assertNotIn("content-type", doc["up"])
                self.assertEqual(contents[doc["up"]["tfilename"]], b"file data")
                self.assertEqual((doc["a"], doc["b"], doc["c"]), ("first", "second", "third"))
                self.assertEqual(res.files, [])


if __name__ == "__main__":
    unittest.main()
