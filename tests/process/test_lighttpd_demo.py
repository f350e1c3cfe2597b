"""End to end through a real web server: lighttpd on 127.0.0.1 runs the built
gateway as a CGI program (laid out by the demo's own scripts/demo-layout.sh),
the example script server answers, and curl is the client."""

import os
import shutil
import socket
import subprocess
import tempfile
import time
import unittest

from gateway import binary

SOURCE = os.environ.get("CGIRELAY_SOURCE_DIR",
                        os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", ".."))


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_for(predicate, seconds=10):
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        if predicate():
            return True
        time.sleep(0.05)
    return False


@unittest.skipUnless(shutil.which("lighttpd") and shutil.which("curl"), "needs lighttpd and curl")
class ThroughLighttpd(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.dir = os.path.realpath(tempfile.mkdtemp(prefix="cgirelay-lighttpd-"))
        port_file = os.path.join(cls.dir, "script-port")
        cls.script = subprocess.Popen(
            ["python3", os.path.join(SOURCE, "examples", "script_server.py"), "--port", "0",
             "--port-file", port_file, "--reply-dir", os.path.join(cls.dir, "replies")],
            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        os.makedirs(os.path.join(cls.dir, "replies"))
        cls.lighttpd = None
        if not wait_for(lambda: os.path.exists(port_file) and os.path.getsize(port_file) > 0):
            cls.tearDownClass()
            raise RuntimeError("script server did not start")
        with open(port_file) as f:
            script_port = int(f.read())
        cls.web_port = free_port()
        subprocess.run(["bash", os.path.join(SOURCE, "scripts", "demo-layout.sh"), cls.dir, binary(),
                        str(cls.web_port), str(script_port)], check=True)
        cls.lighttpd = subprocess.Popen(["lighttpd", "-D", "-f", os.path.join(cls.dir, "lighttpd.conf")],
                                        stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        if not wait_for(lambda: subprocess.run(["curl", "-s", "-o", "/dev/null", cls.url("/")]).returncode == 0):
            cls.tearDownClass()
            raise RuntimeError("lighttpd did not start")

    @classmethod
    def tearDownClass(cls):
        for proc in (cls.lighttpd, cls.script):
            if proc:
                proc.terminate()
                proc.wait(10)
        shutil.rmtree(cls.dir, ignore_errors=True)

    @classmethod
    def url(cls, path):
        return f"http://127.0.0.1:{cls.web_port}{path}"

    def curl(self, *args):
        res = subprocess.run(["curl", "-sS", "-i", "--max-time", "20", *args], capture_output=True, timeout=30)
        self.assertEqual(res.returncode, 0, res.stderr)
        head, _, body = res.stdout.partition(b"\r\n\r\n")
        return head.decode("latin-1"), body.decode("utf-8")

    def assert_clean(self):
        work = os.path.join(self.dir, "cgi-bin", "cgirelaytemp")
        self.assertEqual(sorted(os.listdir(work)), ["config.plist", "debug"])
        self.assertEqual(os.listdir(os.path.join(self.dir, "replies")), [])

    def test_get(self):
        head, body = self.curl("-b", "flavour=oat", self.url("/cgi-bin/cgirelay?greeting=hello&name=w%C3%B6rld"))
        self.assertTrue(head.startswith("HTTP/1.1 200"), head)
        self.assertIn("text/html", head)
        self.assertIn("<th>greeting</th><td>hello</td>", body)
        self.assertIn("<th>name</th><td>w\u00f6rld</td>", body)
        self.assertIn("<th>flavour</th><td>oat</td>", body)
        self.assertIn("<th>REQUEST_METHOD</th><td>GET</td>", body)
        self.assert_clean()

    def test_urlencoded_post(self):
        head, body = self.curl("--data", "text=some+text&text=more", self.url("/cgi-bin/cgirelay"))
        self.assertTrue(head.startswith("HTTP/1.1 200"), head)
        self.assertIn("<th>text</th><td>some text, more</td>", body)
        self.assertIn("<th>REQUEST_METHOD</th><td>POST</td>", body)
        self.assert_clean()

    def test_file_reply(self):
        head, body = self.curl(self.url("/cgi-bin/cgirelay?reply=file&x=1"))
        self.assertTrue(head.startswith("HTTP/1.1 200"), head)
        self.assertIn("<th>x</th><td>1</td>", body)
        self.assert_clean()  # the reply file was deleted after the copy


if __name__ == "__main__":
    unittest.main()
