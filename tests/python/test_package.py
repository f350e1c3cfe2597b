"""python/ builds into a wheel with the standard library alone (what
"pip install ./python" runs), and the installed modules start."""

import os
import subprocess
import sys
import tempfile
import unittest
import zipfile

PYTHON_DIR = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "python")
sys.path.insert(0, PYTHON_DIR)
import build_backend  # noqa: E402


class Package(unittest.TestCase):
    def test_wheel_installs_and_runs(self):
        with tempfile.TemporaryDirectory() as tmp:
            name = build_backend.build_wheel(tmp)
            site = os.path.join(tmp, "site")
            with zipfile.ZipFile(os.path.join(tmp, name)) as z:
                names = z.namelist()
                z.extractall(site)
            for module in ("cgirelay/__init__.py", "cgirelay/server.py", "cgirelay/wsgi.py",
                           "cgirelay-1.0.dist-info/RECORD", "cgirelay-1.0.dist-info/entry_points.txt"):
                self.assertIn(module, names)
            for module in ("cgirelay.server", "cgirelay.wsgi"):
                out = subprocess.run([sys.executable, "-m", module, "--help"], cwd=tmp, capture_output=True,
                                     text=True, env=dict(os.environ, PYTHONPATH=site), timeout=60)
                self.assertEqual(out.returncode, 0, out.stderr)
                self.assertIn("--reply-dir", out.stdout)


if __name__ == "__main__":
    unittest.main()
