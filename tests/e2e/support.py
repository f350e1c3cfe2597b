"""What the end-to-end tests share: the built programs, the script server
they talk to, and the checks on what a request leaves behind."""

import os
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE_DIR = os.environ.get("CGIRELAY_SOURCE_DIR") or os.path.abspath(os.path.join(HERE, "..", ".."))
BUILD_DIR = os.environ.get("CGIRELAY_BUILD_DIR") or os.path.join(SOURCE_DIR, "build")
GATEWAY = os.environ.get("CGIRELAY_BIN") or os.path.join(BUILD_DIR, "cgirelay")


class ScriptServer:
    """tests/e2e/fake_server.py in a process of its own."""

    def __init__(self, reply_dir):
        env = dict(os.environ, FAKE_SERVER_REPLY_DIR=reply_dir)
        self.proc = subprocess.Popen([sys.executable, os.path.join(HERE, "fake_server.py")],
                                     stdout=subprocess.PIPE, env=env)
        line = self.proc.stdout.readline()
        if not line.strip():
            self.stop()
            raise RuntimeError("script server did not start")
        self.port = int(line)

    def alive(self):
        return self.proc.poll() is None

    def stop(self):
        if self.proc.poll() is None:
            self.proc.kill()
        self.proc.wait(10)
        self.proc.stdout.close()


class ExampleScriptServer:
    """examples/script_server.py, the script server shipped with the gateway,
    in a process of its own on a free port."""

    def __init__(self, reply_dir):
        port_file = os.path.join(reply_dir, "..", "example-port")
        self.proc = subprocess.Popen(
            [sys.executable, os.path.join(SOURCE_DIR, "examples", "script_server.py"),
             "--port", "0", "--port-file", port_file, "--reply-dir", reply_dir],
            stderr=subprocess.DEVNULL)
        deadline = time.monotonic() + 10
        while time.monotonic() < deadline and self.proc.poll() is None:
            text = ""
            if os.path.exists(port_file):
                with open(port_file) as f:
                    text = f.read()
            if text.endswith("\n"):
                self.port = int(text)
                os.unlink(port_file)
                return
            time.sleep(0.02)
        self.stop()
        raise RuntimeError("the example script server did not start")

    def stop(self):
        if self.proc.poll() is None:
            self.proc.kill()
        self.proc.wait(10)


def leftovers(work_dir):
    """Entries of a work directory other than the settings and the log."""
    return sorted(set(os.listdir(work_dir)) - {"config.plist", "debug"})


def settings(port, **extra):
    conf = {"remote address": "127.0.0.1", "remote port": str(port), "timeout": "10"}
    conf.update(extra)
    return conf
