"""The form-echo example: a CGI program built on the parsing library alone,
run as a web server would run it; and the same source built by a plain
compiler call against an installed copy of the library."""

import glob
import os
import re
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
        program = self.build_installed(os.path.join(SOURCE, "examples", "form_echo.cpp"), "cgic")
        self.assertTrue(os.path.exists(os.path.join(self.tmp, "prefix", "include", "cgirelay", "cgic.h")))
        self.assertEqual(self.check_get(program), self.check_get(EXAMPLE))

    def test_legacy_library_built_against_an_installed_copy(self):
        # The cookie readers, header writers and capture file are public in
        # the legacy library: a program reads a cookie, writes its header,
        # records the request and restores it from the record.
        source = os.path.join(self.tmp, "capture.cpp")
        with open(source, "w") as f:
            f.write(LEGACY_PROGRAM)
        program = self.build_installed(source, "cgic_legacy")
        capture = os.path.join(self.tmp, "request.cap")
        env = {"REQUEST_METHOD": "GET", "QUERY_STRING": "a=1&b=%3C2%3E&a=3",
               "HTTP_COOKIE": "id=42; theme=dark", "SERVER_NAME": "example.org",
               "CAPTURE": capture}
        res = run(program, env)
        self.assertEqual(res.returncode, 0, res.stderr)
        # The expiry date is a day from now; its exact text is pinned by the
        # unit tests at a fixed time.
        out = re.sub(r"expires=\w{3}, \d\d-\w{3}-\d{4} \d\d:\d\d:\d\d GMT", "expires=(date)",
                     res.stdout.decode())
        self.assertEqual(out,
                         "Set-Cookie: seen=43; domain=example.org; expires=(date); path=/\r\n"
                         "Content-type: text/plain\r\n\r\n"
                         "cookies id theme\n"
                         "restored 2 example.org a b\n"
                         "b=&lt;2&gt;\n")
        with open(capture, "rb") as f:
            self.assertEqual(f.read(11), b"\x07\0\0\0CGIC2.0")

    def build_installed(self, source, library):
        """Installs the build into a prefix and builds source against it
        (skipped when the libraries need a sanitizer runtime)."""
        prefix = os.path.join(self.tmp, "prefix")
        subprocess.run(["cmake", "--install", BUILD, "--prefix", prefix], check=True,
                       capture_output=True, timeout=120)
        program = os.path.join(self.tmp, os.path.splitext(os.path.basename(source))[0])
        # The archives sit in <libdir>/cgirelay/ (lib/<multiarch> with the
        # prefix /usr on Debian), the headers in include/cgirelay/.
        libdirs = glob.glob(os.path.join(prefix, "lib", "*", "cgirelay", "libcgic.a")) + \
            glob.glob(os.path.join(prefix, "lib", "cgirelay", "libcgic.a"))
        self.assertEqual(len(libdirs), 1, libdirs)
        compiler = os.environ.get("CXX", "c++")
        cc = subprocess.run([compiler, "-std=c++20", "-Wall", "-Wextra", "-I",
                             os.path.join(prefix, "include", "cgirelay"), source,
                             "-L", os.path.dirname(libdirs[0]),
                             "-Wl,--start-group", "-l" + library, "-lcgic_hooks", "-Wl,--end-group",
                             "-o", program], capture_output=True, timeout=300)
        if cc.returncode != 0 and any(s in cc.stderr for s in (b"__asan", b"__ubsan", b"sanitizer")):
            self.skipTest("the installed library needs the sanitizer runtime")
        self.assertEqual(cc.returncode, 0, cc.stderr.decode())
        self.assertEqual(cc.stderr, b"", "warnings")
        return program


# A CGI program on the legacy library: cookie readers, header writers and the
# capture file.
LEGACY_PROGRAM = r"""
#include <cstdio>
#include <cstdlib>

#include "cgic.h"

int cgiMain(void) {
  int id = 0;
  cgiCookieInteger("id", &id, -1);
  cgiHeaderCookieSetInteger("seen", id + 1, 86400, "/", cgiServerName);
  cgiHeaderContentType("text/plain");
  char** names = nullptr;
  cgiCookies(&names);
  fputs("cookies", cgiOut);
  for (char** n = names; n && *n; ++n) fprintf(cgiOut, " %s", *n);
  fputs("\n", cgiOut);
  cgiStringArrayFree(names);

  const char* path = getenv("CAPTURE");
  if (cgiWriteEnvironment(path) != cgiCaptureSuccess) return 1;
  if (cgiReadEnvironment(path) != cgiCaptureSuccess) return 2;
  cgiFormEntries(&names);
  int count = 0;
  for (char** n = names; n && *n; ++n) ++count;
  fprintf(cgiOut, "restored %d %s", count, cgiServerName);
  for (char** n = names; n && *n; ++n) fprintf(cgiOut, " %s", *n);
  fputs("\n", cgiOut);
  cgiStringArrayFree(names);
  char b[16];
  cgiFormString("b", b, sizeof(b));
  fputs("b=", cgiOut);
  cgiHtmlEscape(b);
  fputs("\n", cgiOut);
  return 0;
}
"""


if __name__ == "__main__":
    unittest.main()
