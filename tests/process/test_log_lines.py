"""Text from outside (form values, progress identifiers, the environment,
reply types and paths) reaches the debug log with its control characters
escaped, so it cannot forge lines such as a "pid=" header. Replies that the
log keeps whole stay as they came."""

import os
import re
import shutil
import tempfile
import unittest

from forms import multipart, post_env
from gateway import Gateway, unreachable_server
from script_server import ScriptServer, fsref

FORGED = "pid=1, 1970\nforged"
ESCAPED = "pid=1, 1970\\nforged"


class ForgedLines(unittest.TestCase):
    def setUp(self):
        self.tmp = os.path.realpath(tempfile.mkdtemp(prefix="log-lines-"))

    def tearDown(self):
        shutil.rmtree(self.tmp, ignore_errors=True)

    def assertNotForged(self, res, escaped):
        headers = re.findall(r"^pid=(\d+), ", res.log, re.M)
        self.assertEqual(set(headers), {str(res.pid)}, res.log)
        self.assertNotIn("\nforged", res.log)
        self.assertIn(escaped, res.log)

    def test_outside_text_is_escaped(self):
        body = multipart([("Progressbar", "id\n" + FORGED)], boundary="B")
        env = post_env(body, boundary="B")
        with Gateway(dict(unreachable_server(), debug=True,
                          **{"Progressbar-Folder": self.tmp})) as gw:
            with self.subTest("progress identifier"):
                self.assertNotForged(gw.run(env, body), "id\\n" + ESCAPED)
            gw.clear_log()
            with self.subTest("content type, in the library's own lines"):
                gw.write_config(dict(unreachable_server(), **{"debug cgic": True}))
                res = gw.run({"REQUEST_METHOD": "POST", "CONTENT_LENGTH": "3",
                              "CONTENT_TYPE": "text/plain\n" + FORGED}, b"a=1")
                self.assertNotIn("\nforged", res.log)
                self.assertIn("text/plain\\n" + ESCAPED, res.log)
        replies = [
            ("reply type", ("\nfor", b"x"), "type=\\nfor\n"),
            ("reply file outside the reply folder", ("fsrf", fsref("/x\n" + FORGED)),
             "reply file /x\\n" + ESCAPED + " is outside"),
        ]
        for label, reply, escaped in replies:
            with self.subTest(label):
                with ScriptServer(reply=reply) as srv, \
                        Gateway({"debug": True, "remote address": "127.0.0.1",
                                 "remote port": str(srv.port),
                                 "reply folder": self.tmp}) as gw:
                    res = gw.run({"REQUEST_METHOD": "GET"})
                self.assertEqual(res.status, 0, res.log)
                self.assertEqual(set(re.findall(r"^pid=(\d+), ", res.log, re.M)), {str(res.pid)})
                self.assertNotIn("\nfor\n", res.log)
                self.assertIn(escaped, res.log)

    def test_replies_the_log_keeps_whole_stay_as_they_came(self):
        reply = b"Content-Type: text/plain\r\n\r\nline 1\nline 2\\n"
        with ScriptServer(reply=("utf8", reply)) as srv, \
                Gateway({"debug": True, "remote address": "127.0.0.1",
                         "remote port": str(srv.port)}) as gw:
            res = gw.run({"REQUEST_METHOD": "GET"})
            log = gw.log_bytes()
        self.assertEqual(res.stdout, reply)
        self.assertIn(b" bytes received\n" + reply, log)


if __name__ == "__main__":
    unittest.main()
