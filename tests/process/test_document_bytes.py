"""The request document, byte for byte, as the script server receives it.

Each case runs one request through a program (the current build and the
legacy build) against a test script server and compares what arrives with
a digest recorded in document_digests.txt: how the document is built,
escaped, saved and framed may change, the bytes a script server reads may
not. The cases carry the content that is easy to get wrong: markup
characters, carriage returns, control characters, invalid UTF-8 of both
fallbacks, NUL bytes, multi-byte characters across every position of long
values, long base64 data, uploads and the file-reference form.

Text that differs from run to run (the work directory, an upload's unique
name, the legacy script name) is replaced by fixed text before the digest is
taken.

Run with CGIRELAY_RECORD_DIGESTS=1 to write the digest file afresh (only
when a change of the document is intended)."""

import hashlib
import os
import re
import unittest

from forms import field_part, file_part, join_parts
from gateway import Gateway, LegacyGateway
from script_server import ScriptServer, flatten

HERE = os.path.dirname(os.path.abspath(__file__))
DIGESTS = os.path.join(HERE, "document_digests.txt")
RECORD = os.environ.get("CGIRELAY_RECORD_DIGESTS") == "1"

ENV = {
    "SERVER_SOFTWARE": "test/1.0", "SERVER_NAME": "caf\xe9.example", "GATEWAY_INTERFACE": "CGI/1.1",
    "SERVER_PROTOCOL": "HTTP/1.1", "SERVER_PORT": "80", "PATH_INFO": "/a<b>&c",
    "PATH_TRANSLATED": "/srv/a", "REMOTE_HOST": "h",
    "REMOTE_ADDR": "127.0.0.1", "AUTH_TYPE": "Basic", "REMOTE_USER": "u\x01v",
    "REMOTE_IDENT": "id", "HTTP_ACCEPT": "*/*", "HTTP_USER_AGENT": "agent\rwith cr",
    "HTTP_ACCEPT_LANGUAGE": "de", "HTTP_ACCEPT_ENCODING": "gzip",
    "HTTP_COOKIE": "a=1; b = x&y; a=2; c=<\"q\">",
}

# Long values whose multi-byte characters, entities and line breaks fall on
# every offset of any buffer the serialiser might use.
LONG_UTF8 = ("\u00e9a\u20acbb\U0001F600ccc&<>\r\n" * 9000).encode()
LONG_LATIN1 = bytes(range(0x20, 0x100)) * 700 + b"\r\n&"             # not UTF-8
LONG_DATA = bytes(range(256)) * 500 + b"\x00"                         # forbidden: data
LONG_AMP = b"&" * 150000


def urlencode(pairs):
    def esc(b):
        return "".join(chr(c) if chr(c).isalnum() else "%%%02X" % c for c in b)
    return "&".join(esc(k) + "=" + esc(v) for k, v in pairs)


def post(ctype, body):
    env = dict(ENV, REQUEST_METHOD="POST", CONTENT_TYPE=ctype, CONTENT_LENGTH=str(len(body)))
    return env, body


FIELDS = [(b"a", b"1"), (b"markup", b"<b>&amp;</b>"), (b"area", b"one\r\ntwo\rthree\n"),
          (b"latin", b"caf\xe9"), (b"nul", b"x\x00y"), (b"bell", b"\x07"), (b"a", b"2"),
          (b"empty", b""), (b"", b"no name"), (b"k\x02ey", b"v"), (b"CGI-env", b"mine")]

CASES = {
    "get": (dict(ENV, REQUEST_METHOD="GET", QUERY_STRING=urlencode(FIELDS)), b"", {}),
    "urlencoded": post("application/x-www-form-urlencoded",
                       urlencode(FIELDS + [(b"u", LONG_UTF8), (b"l", LONG_LATIN1),
                                           (b"d", LONG_DATA), (b"amp", LONG_AMP)]).encode()) + ({},),
    "multipart": post("multipart/form-data; boundary=XyZzY", join_parts([
        field_part(b"t", b"text\r\nwith lines & <markup>", boundary="XyZzY"),
        file_part(b"up", b"photo.jpg", b"\xff\xd8 binary", b"image/jpeg", boundary="XyZzY"),
        file_part(b"notype", b"a\x01.bin", b"x", None, boundary="XyZzY"),
        file_part(b"t", b"late.txt", b"dropped dictionary", b"text/plain", boundary="XyZzY"),
        field_part(b"u", LONG_UTF8, boundary="XyZzY"),
        field_part(b"l", LONG_LATIN1, b"Content-Type: text/plain", boundary="XyZzY"),
        field_part(b"d", LONG_DATA, boundary="XyZzY"),
    ], boundary="XyZzY")) + ({},),
    "xml": post("text/xml; charset=utf-8", b"<?xml version=\"1.0\"?>\r\n<m>" + LONG_UTF8 + b"</m>") + ({},),
    "xml-latin1": post("Text/XML", LONG_LATIN1 + b"\x01\x1f") + ({},),
    "xml-amp": post("text/xml", LONG_AMP) + ({},),
    "xml-nul": post("text/xml", b"before\x00after") + ({},),
    "raw-body": post("application/x-www-form-urlencoded", urlencode(FIELDS).encode())
    + ({"raw-body": True},),
}


def normalise(xml, work, script_name):
    if script_name:
        xml = xml.replace(script_name.encode(), b"@SCRIPT@")
    for path in (work, os.path.abspath(work) + "/"):
        xml = xml.replace(path.encode(), b"@WORK@/")
    return re.sub(rb"/cgic[A-Za-z0-9]{6}</string>", b"/cgic######</string>", xml)


def read_digests():
    digests = {}
    if os.path.exists(DIGESTS):
        with open(DIGESTS) as f:
            for line in f:
                if line.strip() and not line.startswith("#"):
                    name, size, digest = line.split()
                    digests[name] = (int(size), digest)
    return digests


class DocumentBytes(unittest.TestCase):
    recorded = {}

    @classmethod
    def tearDownClass(cls):
        if RECORD:
            with open(DIGESTS, "w") as f:
                f.write("# case/program  document bytes  sha256 of the normalised document\n")
                for name in sorted(cls.recorded):
                    f.write("%s %d %s\n" % ((name,) + cls.recorded[name]))

    def received(self, gateway_class, env, body, config, file_reference=False):
        with ScriptServer(reply=("utf8", b"Content-Type: text/plain\r\n\r\nok")) as srv:
            settings = {"remote port": str(srv.port), "timeout": "10"}
            if not file_reference:
                settings["remote address"] = "127.0.0.1"
            settings.update(config)
            with gateway_class(settings) as gw:
                res = gw.run(env, body=body)
                work, script_name = gw.work, getattr(gw, "script_name", None)
        self.assertEqual(res.status, 0, res.log)
        self.assertEqual(res.files, [])
        self.assertEqual(len(srv.requests), 1)
        req = srv.requests[0]
        self.assertIsNone(req.error)
        if file_reference:
            self.assertEqual(req.desc_type, "fsrf")
        else:
            # The frame is exactly the flattened "utf8" descriptor of the text.
            self.assertEqual(req.frame, flatten("utf8", req.xml))
        return normalise(req.xml, work, script_name)

    def check(self, name, xml):
        size, digest = len(xml), hashlib.sha256(xml).hexdigest()
        if RECORD:
            self.recorded[name] = (size, digest)
            return
        want = read_digests().get(name)
        self.assertIsNotNone(want, "no digest recorded for " + name)
        self.assertEqual((size, digest), want, name)

    def test_current_program(self):
        for name, (env, body, config) in CASES.items():
            with self.subTest(name):
                self.check(name, self.received(Gateway, env, body, config))

    def test_legacy_program(self):
        for name, (env, body, config) in CASES.items():
            if config:
                continue  # settings the legacy program does not read
            with self.subTest(name):
                self.check(name + ".legacy", self.received(LegacyGateway, env, body, config))

    def test_legacy_socket_transport(self):
        env, body, config = CASES["urlencoded"]
        self.check("urlencoded.legacy", self.received(LegacyGateway, env, body, {"use socket": "1"}))

    def test_file_reference_form(self):
        env, body, config = CASES["multipart"]
        self.check("multipart.fsrf", self.received(Gateway, env, body, config, file_reference=True))


if __name__ == "__main__":
    unittest.main()
