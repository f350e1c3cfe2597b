"""Files at fixed names are never written through what someone planted there:
the debug log (both its writers) and the legacy library's capture file and
restored uploads."""

import os
import shutil
import stat
import subprocess
import tempfile
import unittest

from gateway import Gateway, unreachable_server

GET = {"REQUEST_METHOD": "GET", "QUERY_STRING": "a=1"}
BUILD = os.environ.get("CGIRELAY_BUILD_DIR", "build")
PROBE = os.environ.get("CGIRELAY_CAPTURE_PROBE", os.path.join(BUILD, "tests", "capture-probe"))


def victim(folder, mode=0o600):
    """A file of the gateway's user that a planted link points at."""
    path = os.path.join(folder, "victim")
    with open(path, "w") as f:
        f.write("private\n")
    os.chmod(path, mode)
    return path


def contents(path):
    with open(path, "rb") as f:
        return f.read()


class DebugLog(unittest.TestCase):
    SWITCHES = ({"debug": True}, {"debug": False, "debug cgic": True})

    def test_a_link_at_the_log_name_is_not_written_through(self):
        for switches in self.SWITCHES:
            with self.subTest(**switches), Gateway(dict(unreachable_server(), **switches)) as gw:
                target = victim(gw.root)
                os.symlink(target, gw.log_path)
                gw.run(GET)
                self.assertEqual(contents(target), b"private\n")
                self.assertEqual(stat.S_IMODE(os.stat(target).st_mode), 0o600)
                self.assertTrue(os.path.islink(gw.log_path))

    def test_a_fifo_at_the_log_name_neither_blocks_nor_is_written(self):
        for switches in self.SWITCHES:
            with self.subTest(**switches), Gateway(dict(unreachable_server(), **switches)) as gw:
                os.mkfifo(gw.log_path)
                gw.log = lambda: ""  # reading the FIFO would wait for a writer
                gw.run(GET, timeout=20)  # raises when the gateway hangs
                self.assertTrue(stat.S_ISFIFO(os.lstat(gw.log_path).st_mode))


class CaptureFile(unittest.TestCase):
    BODY = (b"--B\r\nContent-Disposition: form-data; name=\"f\"; filename=\"a.txt\"\r\n\r\n"
            b"uploaded bytes\r\n--B--\r\n")
    ENV = {"REQUEST_METHOD": "POST", "CONTENT_TYPE": "multipart/form-data; boundary=B",
           "CONTENT_LENGTH": str(len(BODY))}

    def setUp(self):
        if not os.path.exists(PROBE):
            self.skipTest("capture-probe is not built")
        self.tmp = os.path.realpath(tempfile.mkdtemp(prefix="capture-"))
        self.uploads = os.path.join(self.tmp, "uploads")
        os.mkdir(self.uploads)
        self.capture = os.path.join(self.tmp, "request.cap")

    def tearDown(self):
        shutil.rmtree(self.tmp, ignore_errors=True)

    def run_probe(self, wrapper=()):
        env = {"PATH": "/usr/bin:/bin", "LC_ALL": "C", "TMPDIR": self.uploads,
               "CAPTURE": self.capture}
        for key in ("ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"):
            if key in os.environ:
                env[key] = os.environ[key]
        if wrapper:
            # The leak checker of a sanitizer build cannot run under a tracer.
            env["ASAN_OPTIONS"] = ":".join(filter(None, [env.get("ASAN_OPTIONS"), "detect_leaks=0"]))
        env.update(self.ENV)
        return subprocess.run(list(wrapper) + [PROBE], env=env, input=self.BODY,
                              capture_output=True, timeout=60)

    def test_capture_replaces_what_is_at_its_name(self):
        target = victim(self.tmp)
        for planted in ("link", "stale file"):
            with self.subTest(planted):
                if planted == "link":
                    os.symlink(target, self.capture)
                else:
                    with open(self.capture, "wb") as f:
                        f.write(b"stale " * 100)
                res = self.run_probe()
                self.assertEqual(res.returncode, 0, res.stderr)
                self.assertEqual(res.stdout, b"uploaded bytes")
                self.assertFalse(os.path.islink(self.capture))
                self.assertEqual(contents(self.capture)[4:11], b"CGIC2.0")
                self.assertEqual(contents(target), b"private\n")
                self.assertEqual(os.listdir(self.uploads), [])
                os.unlink(self.capture)

    def test_restored_upload_is_written_through_the_descriptor_it_was_made_with(self):
        # Once its exclusive creation has made a restored upload, nothing may
        # reach the file by its name again for writing or for its mode: a
        # name can be replaced in between.
        trace = os.path.join(self.tmp, "trace")
        try:
            res = self.run_probe(["strace", "-f", "-qq", "-o", trace,
                                  "-e", "trace=open,openat,creat,chmod,fchmodat"])
        except FileNotFoundError:
            self.skipTest("strace is not installed")
        if res.returncode != 0 and b"ptrace" in res.stderr:
            self.skipTest("ptrace is not permitted here")
        self.assertEqual(res.returncode, 0, res.stderr)
        self.assertEqual(res.stdout, b"uploaded bytes")
        with open(trace) as f:
            calls = [line for line in f if self.uploads + "/" in line]
        by_name = {}
        for line in calls:
            name = line.split(self.uploads + "/")[1].split('"')[0]
            by_name.setdefault(name, []).append(line)
        # The parsed upload and the restored one.
        self.assertEqual(len(by_name), 2, calls)
        for name, lines in by_name.items():
            made = [l for l in lines if "O_EXCL" in l]
            self.assertEqual(len(made), 1, lines)
            again = [l for l in lines if l not in made and ("chmod" in l or "O_WRONLY" in l or "O_RDWR" in l)]
            self.assertEqual(again, [], "reopened or changed by name: %s" % again)


if __name__ == "__main__":
    unittest.main()
