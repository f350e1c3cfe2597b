"""Uploads as a real client sends them: curl -F with several files through a
private lighttpd, compared byte for byte at the script server, and upload
progress polled through the same web server from a responder installation."""

import hashlib
import json
import os
import shutil
import subprocess
import tempfile
import time
import unittest
import urllib.request

import webservers
from gateway import GATEWAY, leftovers, settings, settled
from script_server import EchoServer


@unittest.skipUnless(shutil.which("curl") and shutil.which("lighttpd"), "needs curl and lighttpd")
class CurlUploads(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.site = webservers.Site(GATEWAY)
        cls.script = EchoServer(cls.site.replies)
        cls.work = cls.site.install(
            "relay", settings(cls.script.port, **{"Progressbar-Folder": cls.site.progress}))
        cls.responder_work = cls.site.install(
            "progress", {"Progressbar": True, "Progressbar-Folder": cls.site.progress})
        cls.web = webservers.Lighttpd(cls.site).start()
        cls.tmp = tempfile.mkdtemp(prefix="cgirelay-curl-")

    @classmethod
    def tearDownClass(cls):
        cls.web.stop()
        cls.script.stop()
        cls.site.remove()
        shutil.rmtree(cls.tmp, ignore_errors=True)

    def make(self, name, data):
        path = os.path.join(self.tmp, name)
        with open(path, "wb") as f:
            f.write(data)
        return path

    def curl(self, *form, url="/cgi-bin/relay", extra=()):
        args = ["curl", "-sS", "--max-time", "120", "-o", "-", "-w", "\n%{http_code}"]
        for item in form:
            args += ["-F", item]
        out = subprocess.run(args + list(extra) + [self.web.url(url)], capture_output=True,
                             timeout=150, check=True).stdout
        body, _, code = out.rpartition(b"\n")
        self.assertEqual(code, b"200", body[:300])
        return body

    def test_several_files_arrive_byte_for_byte(self):
        files = {
            "big": os.urandom(5 << 20),
            # Line ends and dashes that look like the start of a delimiter.
            "tricky": b"\r\n--\r\n------\r\n--x\r\n-" * 5000 + b"\r\n-",
            "text": "Grüße\r\nline two\n".encode(),
            "empty": b"",
        }
        form = ["note=three files"]
        for name, data in files.items():
            form.append("%s=@%s" % (name, self.make(name + ".bin", data)))
        doc = json.loads(self.curl(*form))
        self.assertEqual(doc["fields"], {"note": "three files"})
        for name, data in files.items():
            with self.subTest(name):
                got = doc["files"][name]
                self.assertEqual(got["filename"], name + ".bin")
                self.assertEqual(got["size"], len(data))
                self.assertEqual(got["sha256"], hashlib.sha256(data).hexdigest())
        self.assertEqual(len(doc["files_seen"]), len(files))
        for path in doc["files_seen"]:
            self.assertFalse(os.path.exists(path))
        self.assertEqual(settled(lambda: leftovers(self.work)), [])

    def poll(self, ident):
        url = self.web.url("/cgi-bin/progress?Progressbar=" + ident)
        with urllib.request.urlopen(url, timeout=30) as r:
            text = r.read().decode()
        length, done = (int(p.split(":")[1]) for p in text.strip("{}").split(","))
        return length, done

    def test_progress_of_a_slow_upload_through_the_web_server(self):
        data = os.urandom(4 << 20)
        path = self.make("slow.bin", data)
        # curl sends the fields in the order given: the identifier first.
        proc = subprocess.Popen(
            ["curl", "-sS", "--max-time", "120", "--limit-rate", "1M", "-o", os.devnull,
             "-F", "Progressbar=curl7", "-F", "f=@" + path, self.web.url("/cgi-bin/relay")])
        try:
            seen = []
            for _ in range(200):
                length, done = self.poll("curl7")
                if done:
                    seen.append((length, done))
                if len(seen) >= 2 or proc.poll() is not None:
                    break
                time.sleep(0.1)
            self.assertEqual(proc.wait(130), 0)
        finally:
            if proc.poll() is None:
                proc.kill()
                proc.wait()
        self.assertTrue(seen, "no poll saw the upload in progress")
        for length, done in seen:
            self.assertGreater(length, len(data))
            self.assertLessEqual(done, length + 4096)
        self.assertEqual(self.poll("curl7"), (0, 0))
        self.assertEqual(settled(lambda: os.listdir(self.site.progress)), [])
        self.assertEqual(settled(lambda: leftovers(self.work)), [])
        self.assertEqual(settled(lambda: leftovers(self.responder_work)), [])


if __name__ == "__main__":
    unittest.main()
