"""examples/script_server.py as an operator runs it: its reply files go to a
folder of its own that other accounts cannot enter, and a request by file
reference is read only from the gateway's work directory it was told."""

import os
import plistlib
import shutil
import stat
import subprocess
import sys
import tempfile
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
EXAMPLE = os.path.join(HERE, "..", "..", "examples", "script_server.py")
sys.path.insert(0, os.path.join(HERE, "..", "..", "python"))
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "lib"))
from cgirelay.server import file_ref, flatten  # noqa: E402
from script_client import exchange, read_reply  # noqa: E402


class Example:
    def __init__(self, tmp, *options):
        self.port_file = os.path.join(tmp, "port")
        self.proc = subprocess.Popen([sys.executable, EXAMPLE, "--port", "0", "--port-file", self.port_file,
                                      *options], stderr=subprocess.DEVNULL)
        deadline = time.monotonic() + 20
        while not os.path.exists(self.port_file):
            if time.monotonic() > deadline or self.proc.poll() is not None:
                self.stop()
                raise RuntimeError("the example did not start")
            time.sleep(0.05)
        with open(self.port_file) as f:
            self.port = int(f.read())
        os.unlink(self.port_file)

    def stop(self):
        if self.proc.poll() is None:
            self.proc.terminate()
        return self.proc.wait(10)


class ExampleScriptServer(unittest.TestCase):
    def setUp(self):
        self.tmp = os.path.realpath(tempfile.mkdtemp(prefix="cgirelay-example-"))

    def tearDown(self):
        shutil.rmtree(self.tmp, ignore_errors=True)

    def test_reply_files_go_to_a_private_folder(self):
        ex = Example(self.tmp)
        try:
            doc = {"CGI-env": {"QUERY_STRING": "reply=file&x=1"}, "x": "1"}
            out, path = read_reply(*exchange(ex.port, flatten("utf8", plistlib.dumps(doc))))
            self.assertIsNotNone(path, "no file reply")
            self.assertIn(b"<tr><th>x</th><td>1</td></tr>", out)
            folder = os.path.dirname(path)
            self.assertNotEqual(folder, tempfile.gettempdir())
            self.assertEqual(stat.S_IMODE(os.stat(folder).st_mode) & 0o077, 0, "others may enter")
            os.unlink(path)
        finally:
            self.assertEqual(ex.stop(), 0)
        self.assertFalse(os.path.exists(folder), "the folder it made outlived it")

    def test_file_reference_only_inside_the_work_dir(self):
        work = os.path.join(self.tmp, "work")
        os.mkdir(work)
        inside, outside = os.path.join(work, "xmlin7"), os.path.join(self.tmp, "private.plist")
        for path in (inside, outside):
            with open(path, "wb") as f:
                plistlib.dump({"CGI-env": {}, "secret": os.path.basename(path)}, f)
        for options, path, readable in (((), inside, False), (("--work-dir", work), inside, True),
                                        (("--work-dir", work), outside, False)):
            with self.subTest(options=options, path=path):
                ex = Example(self.tmp, *options)
                try:
                    out, _ = read_reply(*exchange(ex.port, flatten("fsrf", file_ref(path))))
                finally:
                    ex.stop()
                if readable:
                    self.assertIn(b"<th>secret</th><td>xmlin7</td>", out)
                else:
                    self.assertTrue(out.startswith(b"Status: 400"), out[:200])
                    self.assertNotIn(b"<th>secret</th>", out)


if __name__ == "__main__":
    unittest.main()
