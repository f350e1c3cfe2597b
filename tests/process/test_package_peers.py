"""The gateway and the package's script server (cgirelay.server) together,
as the set-up in "Running it safely" has them: over the "unix socket" setting
and over loopback TCP, the server answers the gateway whose account owns the
work directory it is given, and closes on a gateway of an account it is not
told to answer, which then writes nothing."""

import contextlib
import logging
import os
import shutil
import sys
import tempfile
import unittest

from gateway import SOURCE_DIR, Gateway

sys.path.insert(0, os.path.join(SOURCE_DIR, "python"))
from cgirelay import server  # noqa: E402
import script_client  # noqa: E402

GET = {"REQUEST_METHOD": "GET", "QUERY_STRING": "a=1"}


@contextlib.contextmanager
def serving(**options):
    with script_client.serving(server.Server(
            lambda request: server.Reply.text("answered " + request.field("a")), **options)) as srv:
        yield srv


class PackagePeers(unittest.TestCase):
    def setUp(self):
        self.tmp = os.path.realpath(tempfile.mkdtemp(prefix="cgirelay-peers-"))
        self.replies = os.path.join(self.tmp, "replies")
        os.mkdir(self.replies, 0o700)

    def tearDown(self):
        shutil.rmtree(self.tmp, ignore_errors=True)

    def test_the_gateway_alone_is_answered(self):
        other = str(os.geteuid() + 1)  # an account that is not the gateway's
        cases = [
            # (transport, the document's text or its file reference, allowed accounts, answered)
            ("unix", "utf8", None, True),  # None: the owner of the work directory
            ("unix", "fsrf", None, True),
            ("tcp", "utf8", None, True),
            ("unix", "utf8", [other], False),
            ("tcp", "utf8", [other], False),
        ]
        for transport, kind, allowed, answered in cases:
            with self.subTest(transport=transport, kind=kind, allowed=allowed), Gateway() as gw:
                options = dict(reply_dir=self.replies, work_dir=gw.work, allow_users=allowed)
                if transport == "unix":
                    options["unix"] = os.path.join(self.tmp, "relay.sock")
                else:
                    options.update(host="127.0.0.1", port=0)
                with self.assertLogs("cgirelay", logging.WARNING) as logs, serving(**options) as srv:
                    logging.getLogger("cgirelay").warning("start")
                    config = {"debug": True, "timeout": "5"}
                    if transport == "unix":
                        config["unix socket"] = srv.listener.unix
                    else:
                        config["remote port"] = str(srv.port)
                    if kind == "utf8":
                        config["remote address"] = "127.0.0.1"
                    gw.write_config(config)
                    res = gw.run(GET)
                refused = [line for line in logs.output if "connection refused" in line]
                if answered:
                    self.assertEqual((res.status, res.stdout),
                                     (0, b"Status: 200 OK\r\nContent-Type: text/plain; charset=utf-8\r\n\r\n"
                                         b"answered 1"), res.log)
                    self.assertEqual(refused, [])
                else:
                    self.assertEqual(res.stdout, b"", res.log)
                    self.assertEqual(len(refused), 1, logs.output)
                    self.assertIn("account %d is not allowed" % os.geteuid(), refused[0])
                self.assertEqual(res.files, [])
                self.assertEqual(os.listdir(self.replies), [])


if __name__ == "__main__":
    unittest.main()
