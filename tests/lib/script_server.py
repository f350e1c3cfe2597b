"""Script servers for tests.

ScriptServer listens on 127.0.0.1 (port 0) in a thread of the test, records
every frame it receives, and answers in a way the test chooses. The others
run in a process of their own, as a script server does behind a web server:
EchoServer (echo_server.py, answering by the request's query string),
ExampleScriptServer (examples/script_server.py) and WsgiBridge (python3 -m
cgirelay.wsgi serving an application).

    with ScriptServer(reply=("utf8", b"Content-Type: text/plain\\r\\n\\r\\nhi")) as srv:
        ... run the gateway with "remote port" srv.port ...
        srv.requests[0].document   # the decoded request document

Behaviours (the `mode` argument):
    "reply"      answer with the reply frame and close (default)
    "keep_open"  answer, then keep the connection open until the server stops
    "split"      answer in pieces of `piece` bytes with `delay` seconds between
    "close"      read the request, close without answering
    "never"      read the request, never answer (connection held open)
    "too_long"   answer with the frame plus `extra` trailing bytes, then close
    "slow"       wait `delay` seconds, then answer
    "no_read"    accept, never read, never answer
    "full_queue" never accept: the listen queue is filled so that a further
                 connect hangs
    "steps"      `reply` is a list of steps, done in order: bytes are sent, a
                 number is slept (seconds), a callable is called, "close"
                 closes the connection there, "reset" closes it with a reset;
                 after the last step the connection is held until the peer
                 closes it (peer_closed then holds the time.monotonic() of
                 that) or the server stops

`reply` is a (type, data) pair, raw frame bytes, or a callable taking the
Request and returning either.

With `unix` (a path), the server listens on a Unix-domain socket made at
that path instead of a loopback port (`port` is then None).
"""

import os
import plistlib
import socket
import struct
import subprocess
import sys
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE_DIR = os.environ.get("CGIRELAY_SOURCE_DIR") or os.path.abspath(os.path.join(HERE, "..", ".."))
PYTHON_DIR = os.path.join(SOURCE_DIR, "python")
E2E_DIR = os.path.join(SOURCE_DIR, "tests", "e2e")

# The frame code is the one script servers use (python/cgirelay).
sys.path.insert(0, PYTHON_DIR)
from cgirelay.server import flatten, unflatten  # noqa: E402

__all__ = ["ScriptServer", "Request", "flatten", "unflatten", "fsref", "EchoServer",
           "ExampleScriptServer", "WsgiBridge"]


def fsref(path):
    """The 80-byte file reference of path."""
    return path.encode().ljust(80, b"\0")


class Request:
    """One received request: the raw frame, its descriptor and the document."""

    def __init__(self, frame):
        self.frame = frame
        self.desc_type = self.data = self.document = self.path = None
        self.path_existed = False
        self.error = None
        try:
            self.desc_type, self.data = unflatten(frame)
            if self.desc_type == "fsrf":
                self.path = self.data.rstrip(b"\0").decode()
                self.path_existed = os.path.exists(self.path)
                with open(self.path, "rb") as f:
                    self.xml = f.read()
            else:
                self.xml = self.data
            self.document = plistlib.loads(self.xml)
        except Exception as e:  # recorded for the test to look at
            self.error = e


class ScriptServer:
    def __init__(self, reply=("utf8", b"Content-Type: text/plain\r\n\r\nok"), mode="reply",
                 piece=1, delay=0.0, extra=1, on_request=None, unix=None):
        self.reply, self.mode, self.piece, self.delay, self.extra = reply, mode, piece, delay, extra
        self.on_request = on_request  # called with the Request before answering
        self.requests = []
        self.connections = 0
        self.peer_closed = None
        self._stop = threading.Event()
        self._held = []
        self.path = unix
        if unix:
            self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
            self.sock.bind(unix)
            self.port = None
            address = unix
        else:
            self.sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
            self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
            self.sock.bind(("127.0.0.1", 0))
            self.port = self.sock.getsockname()[1]
            address = ("127.0.0.1", self.port)
        if mode == "full_queue":
            # With a backlog of 0 one pending connection fills the queue; the
            # kernel then drops further connection attempts (TCP) or refuses
            # them with EAGAIN (a Unix socket).
            self.sock.listen(0)
            for _ in range(2):
                c = socket.socket(self.sock.family, socket.SOCK_STREAM)
                c.setblocking(False)
                c.connect_ex(address)
                self._held.append(c)
            time.sleep(0.05)
        else:
            self.sock.listen(16)
        self.sock.settimeout(0.1)
        self._thread = threading.Thread(target=self._serve, daemon=True)

    def __enter__(self):
        self._thread.start()
        return self

    def __exit__(self, *exc):
        self.stop()

    def stop(self):
        self._stop.set()
        self._thread.join(5)
        for c in self._held:
            c.close()
        self.sock.close()
        if self.path:
            try:
                os.unlink(self.path)
            except FileNotFoundError:
                pass

    def _serve(self):
        while not self._stop.is_set():
            if self.mode == "full_queue":
                time.sleep(0.05)
                continue
            try:
                conn, _ = self.sock.accept()
            except (socket.timeout, OSError):
                continue
            self.connections += 1
            threading.Thread(target=self._handle, args=(conn,), daemon=True).start()

    def _read_frame(self, conn):
        data = b""
        conn.settimeout(10)
        while len(data) < 4 or len(data) < struct.unpack(">I", data[:4])[0]:
            chunk = conn.recv(65536)
            if not chunk:
                break
            data += chunk
        return data

    def _reply_bytes(self, request):
        reply = self.reply(request) if callable(self.reply) else self.reply
        if isinstance(reply, tuple):
            reply = flatten(*reply)
        return reply

    def _hold(self, conn):
        self._held.append(conn)
        self._stop.wait(30)

    def _handle(self, conn):
        if self.mode == "no_read":
            return self._hold(conn)
        try:
            request = Request(self._read_frame(conn))
            self.requests.append(request)
            if self.on_request:
                self.on_request(request)
            if self.mode == "never":
                return self._hold(conn)
            if self.mode == "close":
                return
            if self.mode == "steps":
                return self._steps(conn)
            out = self._reply_bytes(request)
            if self.mode == "slow":
                time.sleep(self.delay)
            if self.mode == "split":
                for i in range(0, len(out), self.piece):
                    conn.sendall(out[i:i + self.piece])
                    time.sleep(self.delay)
            elif self.mode == "too_long":
                conn.sendall(out + b"x" * self.extra)
            else:
                conn.sendall(out)
            if self.mode == "keep_open":
                return self._hold(conn)
        except OSError:
            pass
        finally:
            if conn not in self._held:
                conn.close()


    def _steps(self, conn):
        for step in self.reply:
            if step == "close":
                return
            if step == "reset":
                conn.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
                return
            if isinstance(step, (bytes, bytearray)):
                conn.sendall(step)
            elif callable(step):
                step()
            else:
                time.sleep(step)
        conn.settimeout(0.1)
        while not self._stop.is_set():
            try:
                if not conn.recv(4096):
                    break
            except socket.timeout:
                continue
            except OSError:
                break
        else:
            return
        self.peer_closed = time.monotonic()


class EchoServer:
    """echo_server.py in a process of its own; its file replies go to reply_dir."""

    def __init__(self, reply_dir):
        env = dict(os.environ, ECHO_SERVER_REPLY_DIR=reply_dir)
        self.proc = subprocess.Popen([sys.executable, os.path.join(HERE, "echo_server.py")],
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


class WsgiBridge:
    """python3 -m cgirelay.wsgi serving app ("module:name", found in app_dir;
    by default the Flask application of the end-to-end tests), in a process
    of its own."""

    def __init__(self, reply_dir, work_dir, workers=1, app="flask_app:app", app_dir=E2E_DIR):
        port_file = os.path.join(os.path.dirname(reply_dir), "bridge-port")
        env = dict(os.environ, PYTHONPATH=PYTHON_DIR)
        self.log = open(os.path.join(os.path.dirname(reply_dir), "bridge.log"), "w+")
        # The gateway, which runs as the web server's user when the tests run
        # as root, and the tests themselves may connect.
        from webservers import web_user
        allowed = [str(os.geteuid())] + ([web_user()] if web_user() else [])
        self.proc = subprocess.Popen(
            [sys.executable, "-m", "cgirelay.wsgi", "--port", "0", "--port-file", port_file,
             "--reply-dir", reply_dir, "--work-dir", work_dir, "--workers", str(workers)]
            + [arg for user in allowed for arg in ("--allow-user", user)] + [app],
            cwd=app_dir, env=env, stderr=self.log)
        deadline = time.monotonic() + 30
        while not os.path.exists(port_file):
            if time.monotonic() > deadline or self.proc.poll() is not None:
                self.stop()
                raise RuntimeError("the bridge did not start: " + self.output())
            time.sleep(0.05)
        with open(port_file) as f:
            self.port = int(f.read())

    def output(self):
        self.log.seek(0)
        return self.log.read()[-4000:]

    def stop(self):
        if self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(10)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        self.log.close()
