"""The form-echo example: a CGI program built on the parsing library alone,
run as a web server would run it; and the same source built by a plain
compiler call against an installed copy of the library."""

import os
import shutil
import subprocess
import tempfile
import unittest

BUILD = os.environ.get("CGIRELAY_BUILD_DIR", "build")
SOURCE = os.environ.get("CGIRELAY_SOURCE_DIR", os.path.join(os.path.dirname(__file__), "..", ".."))
EXAMPLE = os.path.join(BUILD, "examples", "form-echo")


def run(program, env, body=b"", tmpdir=None):
    full = {"PATH": "/usr/bin:/bin", "LC_ALL": "C"}
    for key in ("ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"):
        if key in os.environ:
            full[key] = os.environ[key]
    if tmpdir:
        full["TMPDIR"] = tmpdir
    full.update(env)
    return subprocess.run([program], env=full, input=body, capture_output=True, timeout=30)


def multipart(boundary="XyZ"):
    body = (b"--XyZ\r\nContent-Disposition: form-data; name=\"name\"\r\n\r\n"
            b"a \"quoted\" <name>\r\n"
            b"--XyZ\r\nContent-Disposition: form-data; name=\"comment\"\r\n\r\n"
            b"line 1\r\nline 2 & more\r\n"
            b"--XyZ\r\nContent-Disposition: form-data; name=\"upload\"; filename=\"<x>.txt\"\r\n"
            b"Content-Type: text/plain\r\n\r\n"
            b"file <content>\r\n"
            b"--XyZ--\r\n")
    env = {"REQUEST_METHOD": "POST", "CONTENT_TYPE": "multipart/form-data; boundary=" + boundary,
           "CONTENT_LENGTH": str(len(body))}
    return env, body


class FormEcho(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.mkdtemp(prefix="form-echo-")

    def tearDown(self):
        shutil.rmtree(self.tmp, ignore_errors=True)

    def check_get(self, program):
        res = run(program, {"REQUEST_METHOD": "GET",
                            "QUERY_STRING": "name=%3Cb%3E%22x&count=30&color=blue&c=a%0D%0Ab&c=2"})
        self.assertEqual(res.returncode, 0, res.stderr)
        out = res.stdout.decode()
        self.assertTrue(out.startswith("Content-type: text/html; charset=utf-8\r\n\r\n"))
        self.assertIn('value="<b>&#34;x"', out)              # attribute value escaping
        self.assertIn("<dd><pre>&lt;b&gt;\"x</pre></dd>", out)  # text escaping
        self.assertIn("<option selected>blue</option>", out)
        self.assertIn("<dd><pre>a\nb</pre></dd>\n<dd><pre>2</pre></dd>", out)
        self.assertIn("count = 10 (result 5)", out)          # bounded and reported
        self.assertNotIn("<b>\"x</pre>", out)
        return res.stdout

    def test_get(self):
        self.check_get(EXAMPLE)

    def test_upload(self):
        env, body = multipart()
        res = run(EXAMPLE, env, body, tmpdir=self.tmp)
        self.assertEqual(res.returncode, 0, res.stderr)
        out = res.stdout.decode()
        self.assertIn('value="a &#34;quoted&#34; <name>"', out)
        self.assertIn("<dd><pre>line 1\nline 2 &amp; more</pre></dd>", out)
        self.assertIn("<p>&lt;x&gt;.txt (text/plain), 14 bytes</p>", out)
        self.assertIn("<pre>file &lt;content&gt;</pre>", out)
        self.assertEqual(os.listdir(self.tmp), [], "the upload's temporary file is removed")

    def test_built_against_an_installed_copy(self):
        prefix = os.path.join(self.tmp, "prefix")
        subprocess.run(["cmake", "--install", BUILD, "--prefix", prefix], check=True,
                       capture_output=True, timeout=120)
        self.assertTrue(os.path.exists(os.path.join(prefix, "include", "cgic.h")))
        program = os.path.join(self.tmp, "form-echo")
        compiler = os.environ.get("CXX", "c++")
        cc = subprocess.run([compiler, "-std=c++20", "-I", os.path.join(prefix, "include"),
                             os.path.join(SOURCE, "examples", "form_echo.cpp"),
                             "-L", os.path.join(prefix, "lib"),
                             "-Wl,--start-group", "-lcgic", "-lcgic_hooks", "-Wl,--end-group",
                             "-o", program], capture_output=True, timeout=300)
        if cc.returncode != 0 and any(s in cc.stderr for s in (b"__asan", b"__ubsan", b"sanitizer")):
            self.skipTest("the installed library needs the sanitizer runtime")
        self.assertEqual(cc.returncode, 0, cc.stderr.decode())
        self.assertEqual(self.check_get(program), self.check_get(EXAMPLE))


if __name__ == "__main__":
    unittest.main()
