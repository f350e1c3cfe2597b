"""Progress lists in the shared folder: what one upload writes to keep them
(bytes in proportion to the parts, not their square), how soon a poll sees a
file part, what a progress responder leaves behind, and links planted at a
list's name."""

import os
import shutil
import stat
import subprocess
import tempfile
import time
import unittest

from forms import POLL_HEAD, multipart, post_env
from gateway import Gateway, debug_settings
from script_server import ScriptServer

# Pacing of list writes: at most one per this many seconds while parts keep
# coming, plus the first version and the one at the end of the body.
WRITE_INTERVAL = 0.1


def wchar(pid):
    """Bytes the process has passed to write(2) and its kind so far."""
    with open(f"/proc/{pid}/io") as f:
        for line in f:
            if line.startswith("wchar:"):
                return int(line.split()[1])
    raise AssertionError("no wchar in /proc/%d/io" % pid)


def start(gw, body_env):
    env = {"PATH": "/usr/bin:/bin", "LC_ALL": "C"}
    for key in ("ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"):
        if key in os.environ:
            env[key] = os.environ[key]
    env.update(body_env)
    return subprocess.Popen([gw.program], env=env, stdin=subprocess.PIPE,
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE)


def finish(proc, rest=b"", timeout=60):
    try:
        out, _ = proc.communicate(rest, timeout=timeout)
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.communicate()
    return proc.returncode, out


@unittest.skipIf(os.environ.get("CGIRELAY_LEGACY_ONLY"), "current build only")
class ProgressLists(unittest.TestCase):
    def setUp(self):
        self.folder = tempfile.mkdtemp(prefix="cgirelay-pb-")
        self.srv = ScriptServer().__enter__()
        self.up = Gateway(debug_settings(self.srv.port, debug=False,
                                   **{"Progressbar-Folder": self.folder}))
        self.responder = Gateway({"Progressbar": True, "Progressbar-Folder": self.folder,
                                  "debug": True}, name="progress")

    def tearDown(self):
        self.up.close()
        self.responder.close()
        self.srv.stop()
        shutil.rmtree(self.folder, ignore_errors=True)

    def listed(self, ident):
        import plistlib
        try:
            with open(os.path.join(self.folder, ident + ".plist"), "rb") as f:
                return plistlib.load(f).get("files", [])
        except (FileNotFoundError, plistlib.InvalidFileException):
            return None

    def test_bytes_written_stay_in_proportion_to_the_file_parts(self):
        parts = [(f"f{i}", "empty.bin", b"") for i in range(2000)]

        def measure(field):
            body = multipart([(field, "many")], parts)
            seen = {}

            def on_request(_):
                seen["elapsed"] = time.monotonic() - t0
                seen["wchar"] = wchar(proc.pid)
                try:
                    seen["list"] = os.path.getsize(os.path.join(self.folder, "many.plist"))
                except FileNotFoundError:
                    seen["list"] = 0
            self.srv.on_request = on_request
            t0 = time.monotonic()
            proc = start(self.up, post_env(body))
            status, out = finish(proc, body)
            self.assertEqual((status, out), (0, b"Content-Type: text/plain\r\n\r\nok"))
            return seen

        # Same request, but a field of another name of the same length keeps
        # no list: the difference is what the list cost.
        plain = measure("Progressbaz")
        listed = measure("Progressbar")
        self.assertGreater(listed["list"], 2000 * 20)
        cost = listed["wchar"] - plain["wchar"]
        writes = 3 + listed["elapsed"] / WRITE_INTERVAL
        self.assertLessEqual(cost, listed["list"] * writes + 16384,
                             f"{cost} bytes for a list of {listed['list']} bytes, "
                             f"{listed['elapsed']:.2f} s")
        self.assertEqual(os.listdir(self.folder), [])

    def test_a_poll_sees_the_parts_of_a_body_that_waits(self):
        # Thirty small parts arrive at once, then the body stops inside a
        # thirty-first: the list must catch up while the gateway waits.
        body = multipart([("Progressbar", "wait")],
                         [(f"f{i}", "a.bin", b"x" * 100) for i in range(31)])
        cut = body.rindex(b"x" * 100) + 50
        proc = start(self.up, post_env(body))
        try:
            proc.stdin.write(body[:cut])
            proc.stdin.flush()
            files = None
            for _ in range(60):
                files = self.listed("wait")
                if files is not None and len(files) == 31:
                    break
                time.sleep(0.05)
            self.assertEqual(len(files or []), 31)
            res = self.responder.run({"REQUEST_METHOD": "GET", "QUERY_STRING": "Progressbar=wait"})
            self.assertEqual(res.stdout[:len(POLL_HEAD)], POLL_HEAD)
            done = int(res.stdout.decode().rsplit(":", 1)[1].rstrip("}"))
            self.assertGreaterEqual(done, 31 * 512)
        finally:
            status, _ = finish(proc, body[cut:])
        self.assertEqual(status, 0)
        self.assertEqual(os.listdir(self.folder), [])

    def test_responder_removes_what_its_polls_created(self):
        body = multipart([("Progressbar", "p1"), ("x", "1")])
        other = multipart([("Progressbar", "up7")])
        cases = [
            # (name, body sent, list there before, status, answer, left)
            ("multipart poll", body, False, 0,
             b"{length:%d,done:0}" % len(body), []),
            ("poll cut short after its identifier", body[:-30], False, 255, b"", []),
            # The upload's list is the upload's to remove.
            ("poll for a running upload", other, True, 0,
             b"{length:%d,done:0}" % len(other), ["up7.plist"]),
        ]
        for name, sent, before, status, answer, left in cases:
            with self.subTest(name):
                ident = "up7" if before else "p1"
                path = os.path.join(self.folder, ident + ".plist")
                if before:
                    with open(path, "w") as f:
                        f.write("<plist><dict/></plist>")
                env = post_env(body)
                env["CONTENT_LENGTH"] = str(len(body) if sent is body[:-30] else len(sent))
                res = self.responder.run(env, sent)
                self.assertEqual(res.status, status, res.log)
                self.assertEqual(res.stdout, POLL_HEAD + answer if answer else b"")
                self.assertEqual(sorted(os.listdir(self.folder)), left)
                for n in left:
                    os.unlink(os.path.join(self.folder, n))

    def test_a_link_planted_at_the_list_name_is_not_followed(self):
        victim = os.path.join(self.up.root, "victim")
        for who in ("upload", "responder"):
            with self.subTest(who):
                with open(victim, "w") as f:
                    f.write("secret")
                os.chmod(victim, 0o600)
                link = os.path.join(self.folder, "planted.plist")
                os.symlink(victim, link)
                body = multipart([("Progressbar", "planted")], [("f", "a.bin", b"data")])
                gw = self.up if who == "upload" else self.responder
                res = gw.run(post_env(body), body)
                self.assertEqual(res.status, 0, res.log)
                with open(victim) as f:
                    self.assertEqual(f.read(), "secret")
                self.assertEqual(stat.S_IMODE(os.stat(victim).st_mode), 0o600)
                # The upload removes its list. The responder removes only
                # names it found free; this one it found taken, and leaves
                # its list there in the link's place.
                if who == "upload":
                    self.assertEqual(os.listdir(self.folder), [])
                else:
                    self.assertEqual(os.listdir(self.folder), ["planted.plist"])
                    self.assertTrue(stat.S_ISREG(os.lstat(link).st_mode))
                    os.unlink(link)


if __name__ == "__main__":
    unittest.main()
