"""Multipart uploads through the built gateway: what the script server finds
at the temporary paths, what is left afterwards, the space check, progress
polls answered by a second installation, and raw-body capture."""

import os
import plistlib
import shutil
import stat
import subprocess
import tempfile
import time
import unittest

from forms import BOUNDARY, POLL_HEAD, multipart, post_env
from gateway import Gateway, binary, debug_settings
from script_server import ScriptServer

def tricky(n, seed):
    """n bytes with CR LF, dash runs and near-delimiters among random bytes."""
    import random
    rng = random.Random(seed)
    pieces = [b"\r\n", b"--", b"\r\n--", b"\r\n--" + BOUNDARY[:-1].encode() + b"X", b"-"]
    out = bytearray()
    while len(out) < n:
        out += rng.randbytes(rng.randrange(1, 300)) + rng.choice(pieces)
    return bytes(out[:n])


class SeenFiles:
    """Script server hook: records each uploaded file's bytes and mode while
    the gateway waits for the answer."""

    def __init__(self):
        self.files = {}
        self.paths = []

    def __call__(self, request):
        for key, value in (request.document or {}).items():
            if isinstance(value, dict) and "tfilename" in value:
                path = value["tfilename"]
                self.paths.append(path)
                with open(path, "rb") as f:
                    data = f.read()
                self.files[key] = (value["filename"], data, stat.S_IMODE(os.stat(path).st_mode))


@unittest.skipIf(os.environ.get("CGIRELAY_LEGACY_ONLY"), "current build only")
class Uploads(unittest.TestCase):
    def test_files_reach_the_script_server_and_are_removed(self):
        big, small = tricky(700_000, 1), b"\r\n--" + BOUNDARY[:-1].encode() + b"x\r\n-"
        body = multipart([("note", "two files")], [("big", "big.bin", big), ("small", "s.txt", small),
                                                     ("none", "", b"")])
        seen = SeenFiles()
        with ScriptServer(on_request=seen) as srv, Gateway(debug_settings(srv.port)) as gw:
            res = gw.run(post_env(body), body)
            doc = srv.requests[0].document
        self.assertEqual(res.status, 0, res.log)
        self.assertEqual(res.stdout, b"Content-Type: text/plain\r\n\r\nok")
        self.assertEqual(doc["note"], "two files")
        self.assertEqual(seen.files["big"], ("big.bin", big, 0o644))
        self.assertEqual(seen.files["small"], ("s.txt", small, 0o644))
        # An empty file input is no file: no temporary path.
        self.assertEqual(doc["none"], "")
        for path in seen.paths:
            self.assertEqual(os.path.dirname(path) + "/", gw.work)
            self.assertRegex(os.path.basename(path), r"^cgic.{6}$")
            self.assertFalse(os.path.exists(path))
        self.assertEqual(res.files, [])

    def test_failures_leave_nothing_behind(self):
        body = multipart([("a", "1")], [("f", "one.bin", tricky(200_000, 2)),
                                        ("g", "two.bin", tricky(200_000, 3))])
        cut = body[: len(body) - 50_000]
        with ScriptServer() as srv, Gateway(debug_settings(srv.port)) as gw:
            with self.subTest("body cut inside the second file"):
                env = post_env(body)
                res = gw.run(env, cut)
                self.assertEqual((res.status, res.stdout, res.files), (255, b"", []))
            with self.subTest("more bytes than CONTENT_LENGTH: the rest is not read"):
                res = gw.run(post_env(cut), body)
                self.assertEqual((res.status, res.stdout, res.files), (255, b"", []))
            self.assertEqual(srv.requests, [])

    def test_temporary_files_removed_after_a_time_out(self):
        body = multipart([], [("f", "one.bin", tricky(100_000, 4))])
        with ScriptServer(mode="full_queue") as srv, \
                Gateway(debug_settings(srv.port, timeout="1")) as gw:
            res = gw.run(post_env(body), body, timeout=30)
        self.assertNotEqual(res.status, 0)
        self.assertEqual(res.stdout, b"")
        self.assertEqual(res.files, [])

    def test_available_space(self):
        data = tricky(50_000, 5)
        cases = [
            # (name, form items, expect file in document)
            ("before the file", [("AvailableSpace", "1000"), ("f", "a.bin", data)], False),
            ("after the file", [("f", "a.bin", data), ("AvailableSpace", "1000")], True),
        ]
        for name, items, file_sent in cases:
            with self.subTest(name):
                body = multipart(items)
                seen = SeenFiles()
                with ScriptServer(on_request=seen) as srv, Gateway(debug_settings(srv.port)) as gw:
                    res = gw.run(post_env(body), body)
                    doc = srv.requests[0].document
                # The request still reaches the script server; the exit
                # status reports the refusal.
                self.assertEqual(res.status, 255)
                self.assertEqual(res.stdout, b"Content-Type: text/plain\r\n\r\nok")
                self.assertEqual(doc["CGI-env"]["cgiOverspace"], len(body) - 1000)
                self.assertEqual(doc["AvailableSpace"], "1000")
                self.assertEqual("f" in seen.files, file_sent)
                if file_sent:
                    self.assertEqual(seen.files["f"][1], data)
                self.assertEqual(res.files, [])

        with self.subTest("enough space"):
            body = multipart([("AvailableSpace", "99999999"), ("f", "a.bin", data)])
            with ScriptServer() as srv, Gateway(debug_settings(srv.port)) as gw:
                res = gw.run(post_env(body), body)
                self.assertEqual(res.status, 0)
                self.assertNotIn("cgiOverspace", srv.requests[0].document["CGI-env"])

    def test_unwritable_work_directory(self):
        body = multipart([("a", "1")], [("f", "x.bin", b"data")])
        with ScriptServer() as srv, Gateway(debug_settings(srv.port)) as gw:
            os.chmod(gw.root, 0o755)
            os.chmod(gw.work, 0o555)
            env = post_env(body)
            if os.geteuid() == 0:
                # Root writes anywhere: run the request as nobody instead.
                setpriv = shutil.which("setpriv")
                if not setpriv:
                    self.skipTest("running as root without setpriv")
                os.chmod(os.path.join(gw.work, "config.plist"), 0o644)
                res = run_as_nobody(gw, env, body)
            else:
                res = gw.run(env, body)
            os.chmod(gw.work, 0o755)
            self.assertEqual((res.status, res.stdout), (255, b""))
            self.assertEqual(gw.files(), [])
            self.assertEqual(srv.requests, [])

    def test_disk_that_fills_during_the_upload(self):
        if os.geteuid() != 0:
            self.skipTest("mounting a small file system needs root")
        body = multipart([("a", "1")], [("f", "big.bin", tricky(3_000_000, 6))])
        with ScriptServer() as srv, Gateway(debug_settings(srv.port)) as gw:
            with open(os.path.join(gw.work, "config.plist"), "rb") as f:
                config = f.read()
            mounted = subprocess.run(["mount", "-t", "tmpfs", "-o", "size=1m", "tmpfs", gw.work],
                                     capture_output=True)
            if mounted.returncode != 0:
                self.skipTest("cannot mount a tmpfs here: " + mounted.stderr.decode().strip())
            try:
                gw.write_config(plistlib.loads(config))
                res = gw.run(post_env(body), body)
                self.assertEqual((res.status, res.stdout), (255, b""))
                self.assertEqual(gw.files(), [])
                self.assertEqual(srv.requests, [])
            finally:
                subprocess.run(["umount", gw.work], check=True)

    def test_raw_body_from_a_pipe_and_from_a_file(self):
        body = multipart([("a", "h\xe9")], [("f", "x.bin", b"bin--\r\ndata")])
        for source in ("pipe", "file"):
            with self.subTest(source), ScriptServer() as srv, \
                    Gateway(debug_settings(srv.port, **{"raw-body": True})) as gw:
                if source == "pipe":
                    res = gw.run(post_env(body), body)
                else:
                    with tempfile.TemporaryFile() as f:
                        f.write(body)
                        f.seek(0)
                        res = gw.run(post_env(body), stdin=f)
                self.assertEqual(res.status, 0, res.log)
                doc = srv.requests[0].document
                self.assertEqual(doc["CGI-env"]["raw-body"], body.decode("utf-8"))
                self.assertEqual(doc["a"], "h\xe9")
                self.assertEqual(doc["f"]["filename"], "x.bin")
                self.assertEqual(res.files, [])


def run_as_nobody(gw, env, body):
    full = {"PATH": "/usr/bin:/bin", "LC_ALL": "C"}
    full.update(env)
    proc = subprocess.run(["setpriv", "--reuid=65534", "--regid=65534", "--clear-groups",
                           gw.program], env=full, input=body, capture_output=True, timeout=30)

    class R:
        status, stdout = proc.returncode, proc.stdout
    return R


class Progress(unittest.TestCase):
    """An uploading installation and a progress responder sharing a folder."""

    def setUp(self):
        self.folder = tempfile.mkdtemp(prefix="cgirelay-pb-")
        self.srv = ScriptServer().__enter__()
        self.up = Gateway(debug_settings(self.srv.port, **{"Progressbar-Folder": self.folder}))
        self.responder = Gateway({"Progressbar": True, "Progressbar-Folder": self.folder + "/",
                                  "debug": True}, name="progress")

    def tearDown(self):
        self.up.close()
        self.responder.close()
        self.srv.stop()
        shutil.rmtree(self.folder, ignore_errors=True)

    def poll(self, ident):
        res = self.responder.run({"REQUEST_METHOD": "GET", "QUERY_STRING": "Progressbar=" + ident})
        self.assertEqual(res.status, 0)
        self.assertTrue(res.stdout.startswith(POLL_HEAD), res.stdout)
        # The responder answers without building or keeping anything.
        self.assertEqual(res.files, [])
        self.assertIn("read request ok\n", res.log)
        self.assertNotIn("ret ", res.log)
        text = res.stdout[len(POLL_HEAD):].decode()
        self.assertRegex(text, r"^\{length:\d+,done:\d+\}$")
        length, done = (int(p.split(":")[1]) for p in text[1:-1].split(","))
        return length, done

    def test_poll_while_the_upload_is_fed_slowly(self):
        data = tricky(2_000_000, 7)
        body = multipart([("Progressbar", "u42")], [("f", "slow.bin", data)])
        env = {"PATH": "/usr/bin:/bin", "LC_ALL": "C"}
        env.update(post_env(body))
        self.assertEqual(self.poll("u42"), (0, 0))  # before the upload
        proc = subprocess.Popen([self.up.program], env=env, stdin=subprocess.PIPE,
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        try:
            # Less than one large read: the list and the file must show what
            # has arrived, not wait for more.
            proc.stdin.write(body[:100_000])
            proc.stdin.flush()
            done = 0
            for _ in range(100):
                length, done = self.poll("u42")
                if done > 0:
                    break
                time.sleep(0.05)
            self.assertEqual(length, len(body))
            self.assertGreater(done, 0)
            self.assertLess(done, len(body))
            self.assertEqual(done % 512, 0)  # allocated blocks, not bytes
            self.assertEqual(self.poll("unknown"), (0, 0))
            out, _ = proc.communicate(body[100_000:], timeout=30)
        finally:
            if proc.poll() is None:
                proc.kill()
                proc.communicate()
        self.assertEqual(proc.returncode, 0)
        self.assertEqual(out, b"Content-Type: text/plain\r\n\r\nok")
        # The list went with the request; its files are gone too.
        self.assertEqual(os.listdir(self.folder), [])
        self.assertEqual(self.poll("u42"), (0, 0))

    def test_second_identifier_starts_a_fresh_list(self):
        lists = []
        firsts = []

        def on_request(_):
            lists.append(sorted(os.listdir(self.folder)))
            with open(os.path.join(self.folder, "one.plist"), "rb") as f:
                firsts.append(plistlib.load(f))
        self.srv.on_request = on_request
        body = multipart([("Progressbar", "one"), ("f", "a.bin", b"x" * 1000),
                          ("Progressbar", "two"), ("g", "b.bin", b"y" * 1000)])
        res = self.up.run(post_env(body), body)
        self.assertEqual(res.status, 0, res.log)
        self.assertEqual(lists, [["one.plist", "two.plist"]])
        self.assertEqual(firsts[0]["Content-Length"], len(body))
        self.assertEqual(len(firsts[0]["files"]), 1)
        # Every list of the request goes with it, the first one too.
        self.assertEqual(os.listdir(self.folder), [])

    def test_identifier_with_a_slash_keeps_no_list(self):
        body = multipart([("Progressbar", "../escape")], [("f", "a.bin", b"z" * 100)])
        res = self.up.run(post_env(body), body)
        self.assertEqual(res.status, 0, res.log)
        self.assertEqual(os.listdir(self.folder), [])
        self.assertFalse(os.path.exists(os.path.join(os.path.dirname(self.folder), "escape.plist")))
        self.assertEqual(self.poll("../escape"), (0, 0))


if __name__ == "__main__":
    unittest.main()
