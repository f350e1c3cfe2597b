"""File replies ("furl", "fsrf") name a file the gateway copies to standard
output and deletes: only a regular file named directly is read, only the
file copied is deleted, and with "reply folder" only files inside it are
sent."""

import ctypes
import os
import shutil
import subprocess
import tempfile
import threading
import time
import unittest

from gateway import _PASS_THROUGH, Gateway, debug_settings
from script_server import ScriptServer, fsref

GET = {"REQUEST_METHOD": "GET", "QUERY_STRING": "a=1"}
HEAD = b"Content-Type: text/plain\r\n\r\n"


def reply_for(kind, path):
    if kind == "furl":
        return ("furl", ("file://" + path).encode())
    return ("fsrf", fsref(path))


def write(path, data):
    with open(path, "wb") as f:
        f.write(data)


def read(path):
    with open(path, "rb") as f:
        return f.read()


class ReplyFiles(unittest.TestCase):
    def setUp(self):
        self.tmp = os.path.realpath(tempfile.mkdtemp(prefix="reply-files-"))

    def tearDown(self):
        shutil.rmtree(self.tmp, ignore_errors=True)

    def render(self, kind, path, **extra):
        with ScriptServer(reply=reply_for(kind, path)) as srv, \
                Gateway(debug_settings(srv.port, **extra)) as gw:
            res = gw.run(GET, timeout=20)
        self.assertEqual(res.status, 0, res.log)
        return res

    def test_only_a_regular_file_named_directly_is_read(self):
        secret = os.path.join(self.tmp, "secret")
        write(secret, HEAD + b"private")
        link = os.path.join(self.tmp, "link")
        os.symlink(secret, link)
        fifo = os.path.join(self.tmp, "fifo")
        os.mkfifo(fifo)
        cases = [("a link to a file", link, "FSOpenFork err=40\n"),
                 ("a FIFO", fifo, "FSOpenFork err=22\n")]
        for kind in ("furl", "fsrf"):
            for label, path, line in cases:
                with self.subTest(kind=kind, case=label):
                    res = self.render(kind, path)
                    self.assertEqual(res.stdout, b"")
                    self.assertIn(line, res.log)
                    self.assertTrue(os.path.lexists(path), "the name is kept")
        self.assertEqual(read(secret), HEAD + b"private")

    def test_a_file_put_at_the_name_during_the_copy_is_not_deleted(self):
        # The gateway blocks on the full pipe to its standard output; while
        # it does, another file takes the name. The copy goes on with the
        # file it opened, and the newcomer stays.
        path = os.path.join(self.tmp, "reply")
        first = HEAD + bytes(range(256)) * 16384  # 4 MiB: far more than the pipe holds
        write(path, first)
        newcomer = os.path.join(self.tmp, "newcomer")
        write(newcomer, b"another file")
        for kind in ("furl", "fsrf"):
            with self.subTest(kind), ScriptServer(reply=reply_for(kind, path)) as srv, \
                    Gateway(debug_settings(srv.port)) as gw:
                env = {"PATH": "/usr/bin:/bin", "LC_ALL": "C"}
                env.update({k: os.environ[k] for k in _PASS_THROUGH if k in os.environ})
                env.update(GET)
                proc = subprocess.Popen([gw.program], cwd=gw.root, env=env, bufsize=0,
                                        stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                        stderr=subprocess.PIPE)
                try:
                    head = proc.stdout.read(len(HEAD))  # the copy has begun
                    os.rename(newcomer, path)
                    rest, _ = proc.communicate(timeout=30)
                finally:
                    if proc.poll() is None:
                        proc.kill()
                        proc.communicate()
                self.assertEqual(proc.returncode, 0)
                self.assertEqual(head + rest, first)
                self.assertEqual(read(path), b"another file")
                self.assertIn("reply file %s was replaced during the copy; not deleted\n" % path,
                              gw.log())
                # Put things back for the next kind.
                os.rename(path, newcomer)
                write(path, first)

    def test_reply_folder_sends_only_files_inside_it(self):
        folder = os.path.join(self.tmp, "replies")
        outside = os.path.join(self.tmp, "elsewhere")
        os.mkdir(folder)
        os.mkdir(outside)
        os.mkdir(os.path.join(folder, "sub"))
        os.symlink(outside, os.path.join(folder, "out"))
        write(os.path.join(outside, "f"), HEAD + b"outside")
        cases = [
            ("inside", "replies/f", True),
            ("below", "replies/sub/f", True),
            ("outside", "elsewhere/f", False),
            ("through ..", "replies/../elsewhere/f", False),
            ("through a linked folder", "replies/out/f", False),
            ("a sibling that shares the prefix", "replies-x/f", False),
        ]
        os.mkdir(os.path.join(self.tmp, "replies-x"))
        for kind in ("furl", "fsrf"):
            for label, rel, sent in cases:
                with self.subTest(kind=kind, case=label):
                    path = os.path.join(self.tmp, rel)
                    real = os.path.realpath(path)
                    if not os.path.exists(real):
                        write(real, HEAD + label.encode())
                    body = read(real)
                    res = self.render(kind, path, **{"reply folder": folder})
                    if sent:
                        self.assertEqual(res.stdout, body)
                        self.assertFalse(os.path.exists(real), "sent and deleted")
                    else:
                        self.assertEqual(res.stdout, b"")
                        self.assertIn("reply file %s is outside the reply folder\n" % path, res.log)
                        self.assertEqual(read(real), body, "kept")
        # A folder given by a path with a link in it counts as where it leads;
        # without the setting any readable file is sent, as before.
        os.symlink(folder, os.path.join(self.tmp, "alias"))
        for extra, sent in (({"reply folder": os.path.join(self.tmp, "alias")}, True),
                            ({"reply folder": os.path.join(self.tmp, "missing")}, False),
                            ({"reply folder": ["not", "a string"]}, False),
                            ({}, True)):
            with self.subTest(**{"setting": str(extra)}):
                path = os.path.join(folder, "g")
                write(path, HEAD + b"g")
                res = self.render("fsrf", path, **extra)
                self.assertEqual(res.stdout, HEAD + b"g" if sent else b"")
                self.assertEqual(os.path.exists(path), not sent)

    def test_a_folder_exchanged_for_a_link_never_leads_out_of_the_reply_folder(self):
        # A hostile script server names replies/sub/page and, while gateways
        # run, exchanges replies/sub with a link to a folder outside, over
        # and over (renameat2 with RENAME_EXCHANGE, as fast as it can).
        # Whichever step of the gateway an exchange falls between, the file
        # outside is neither sent nor deleted.
        folder = os.path.join(self.tmp, "replies")
        outside = os.path.join(self.tmp, "elsewhere")
        sub, swap = os.path.join(folder, "sub"), os.path.join(folder, "swap")
        for d in (folder, outside, sub):
            os.mkdir(d)
        os.symlink(outside, swap)
        secret = os.path.join(outside, "page")
        write(secret, HEAD + b"SECRET")
        # The page is always made in the real folder, whatever its name now.
        sub_fd = os.open(sub, os.O_RDONLY | os.O_DIRECTORY)

        def reply(request):
            fd = os.open("page", os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o644, dir_fd=sub_fd)
            os.write(fd, HEAD + b"inside")
            os.close(fd)
            return reply_for(kinds[len(srv.requests) % 2], os.path.join(sub, "page"))

        libc = ctypes.CDLL(None, use_errno=True)
        at_fdcwd, rename_exchange = -100, 2
        stop = threading.Event()

        def exchange():
            deadline = time.monotonic() + 60
            for _ in range(10_000_000):
                if stop.is_set() or time.monotonic() > deadline:
                    break
                libc.renameat2(at_fdcwd, sub.encode(), at_fdcwd, swap.encode(), rename_exchange)

        kinds = ("furl", "fsrf")
        swapper = threading.Thread(target=exchange, daemon=True)
        try:
            with ScriptServer(reply=reply) as srv, \
                    Gateway(debug_settings(srv.port, **{"reply folder": folder})) as gw:
                swapper.start()
                for i in range(150):
                    res = gw.run(GET, timeout=20)
                    self.assertEqual(res.status, 0, res.log)
                    self.assertIn(res.stdout, (b"", HEAD + b"inside"), "request %d" % i)
                    self.assertEqual(read(secret), HEAD + b"SECRET", "request %d" % i)
        finally:
            stop.set()
            swapper.join(10)
            os.close(sub_fd)


if __name__ == "__main__":
    unittest.main()
