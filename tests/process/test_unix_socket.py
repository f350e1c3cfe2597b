"""The setting "unix socket": the gateway reaches its script server through a
Unix-domain socket instead of TCP, and through nothing else; the frame and
the time limits are those of TCP."""

import os
import shutil
import socket
import tempfile
import time
import unittest

from gateway import Gateway
from script_server import ScriptServer

HEAD = b"Content-Type: text/plain\r\n\r\n"
GET = {"REQUEST_METHOD": "GET", "QUERY_STRING": "a=1"}
NOT_A_PATH = '"unix socket" in config.plist is not a path\n'


class UnixSocket(unittest.TestCase):
    def setUp(self):
        self.tmp = os.path.realpath(tempfile.mkdtemp(prefix="cgirelay-unix-"))
        self.path = os.path.join(self.tmp, "relay.sock")

    def tearDown(self):
        shutil.rmtree(self.tmp, ignore_errors=True)

    def test_requests_go_through_the_socket_alone(self):
        # A TCP server on the configured port, which must never be asked:
        # with "unix socket" set, nothing else is used to connect.
        with ScriptServer() as tcp:
            cases = [
                # (name, further settings, descriptor type the server gets)
                ("document text", {"remote address": "127.0.0.1"}, "utf8"),
                ("file reference", {}, "fsrf"),
                ("failover over several servers",
                 {"remote address": ["127.0.0.1", "127.0.0.2"], "failover": True}, "utf8"),
                ("a DNS-SD service", {"service": "_cgirelay._tcp"}, "fsrf"),
            ]
            for name, extra, desc_type in cases:
                config = {"debug": True, "unix socket": self.path, "remote port": str(tcp.port),
                          **extra}
                with self.subTest(name), \
                        ScriptServer(reply=("utf8", HEAD + b"unix"), unix=self.path) as srv, \
                        Gateway(config) as gw:
                    res = gw.run(GET)
                    self.assertEqual((res.status, res.stdout), (0, HEAD + b"unix"), res.log)
                    self.assertEqual(len(srv.requests), 1)
                    self.assertEqual(srv.requests[0].desc_type, desc_type)
                    self.assertEqual(srv.requests[0].document["a"], "1")
                    self.assertIn("unix socket %s\n" % self.path, res.log)
                    self.assertNotIn("Looking for service", res.log)
                    self.assertEqual(res.files, [])
            self.assertEqual(tcp.connections, 0)

    def test_failures_end_the_request_with_their_error(self):
        def not_listening():
            s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
            s.bind(self.path)
            return s

        long_path = os.path.join(self.tmp, "x" * 120)
        cases = [
            # (name, setting, what listens, exit status, debug-log line)
            ("no socket there", self.path, None, 2, "Sendata err=2\n"),
            ("nobody listens", self.path, not_listening, 111, "Sendata err=111\n"),
            # A full queue is waited on until "timeout", as over TCP.
            ("queue full", self.path,
             lambda: ScriptServer(mode="full_queue", unix=self.path).__enter__(), 80,
             "Sendata err=-1712\n"),
            ("path too long for a socket address", long_path, None, 36, "Sendata err=36\n"),
            ("not a string", [self.path], None, 255, NOT_A_PATH),
            ("empty", "", None, 255, NOT_A_PATH),
        ]
        if os.geteuid() != 0:
            def no_permission():
                srv = ScriptServer(unix=self.path).__enter__()
                os.chmod(self.path, 0)
                return srv
            cases.append(("no permission", self.path, no_permission, 13, "Sendata err=13\n"))
        for name, value, listen, status, line in cases:
            with self.subTest(name), Gateway({"debug": True, "unix socket": value,
                                              "timeout": "1"}) as gw:
                listener = listen() if listen else None
                try:
                    start = time.monotonic()
                    res = gw.run(GET, timeout=20)
                    self.assertLess(time.monotonic() - start, 10, "a hang")
                finally:
                    if isinstance(listener, ScriptServer):
                        listener.stop()
                    elif listener is not None:
                        listener.close()
                        os.unlink(self.path)
                self.assertEqual((res.status, res.stdout), (status, b""), res.log)
                self.assertIn(line, res.log)
                self.assertEqual(res.files, [])


if __name__ == "__main__":
    unittest.main()
