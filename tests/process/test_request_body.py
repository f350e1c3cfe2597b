"""The request body at its edges. What the gateway leaves unread is taken off
the pipe (a body it never reads before the exchange, the rest of a refused
upload after the reply), so that a web server writing the body (Apache,
fcgiwrap) neither fails a finished request nor waits forever for its reply;
and a body announced by Transfer-Encoding without a length is refused with
411 instead of reaching the script server as an empty form."""

import os
import signal
import subprocess
import threading
import time
import unittest

from forms import multipart, post_env
from gateway import Gateway, LegacyGateway, debug_settings
from script_server import ScriptServer

REPLY = b"Content-Type: text/plain\r\n\r\nok"
LENGTH_REQUIRED = (b"Status: 411 Length Required\r\n"
                   b"Content-Type: text/plain; charset=utf-8\r\n\r\n")


class Writer(threading.Thread):
    """Writes a body into the gateway's standard input as a web server does,
    in pieces, then closes it (unless hold is set: then it keeps the pipe
    open without writing more). `taken` tells whether every byte went in."""

    def __init__(self, pipe, body, hold=False):
        super().__init__(daemon=True)
        self.pipe, self.body, self.hold = pipe, body, hold
        self.taken = None
        self.release = threading.Event()

    def run(self):
        try:
            for i in range(0, len(self.body), 65536):
                self.pipe.write(self.body[i:i + 65536])
                self.pipe.flush()
            self.taken = True
        except BrokenPipeError:
            self.taken = False
        if self.hold:
            self.release.wait(30)
        try:
            self.pipe.close()
        except BrokenPipeError:
            pass


def start(gw, env, body, hold=False):
    """The gateway of gw with env, fed body by a Writer; (process, writer)."""
    full = {"PATH": "/usr/bin:/bin", "LC_ALL": "C", **env}
    proc = subprocess.Popen([gw.program], env=full, cwd=gw.root, stdin=subprocess.PIPE,
                            stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
    writer = Writer(proc.stdin, body, hold)
    writer.start()
    return proc, writer


def finish(proc, writer, timeout=30):
    try:
        out = proc.stdout.read()
        proc.wait(timeout)
    finally:
        proc.kill()
        proc.stdout.close()
        writer.release.set()
        writer.join(10)
    return proc.returncode, out


@unittest.skipIf(os.environ.get("CGIRELAY_LEGACY_ONLY"), "current build only")
class FormOfTooManyFields(unittest.TestCase):
    """Every field costs memory and a body of empty fields is nothing else:
    past "max form fields" (default 100000) the form is refused whole, with
    exit status 157 and a log line, and nothing reaches the script server."""

    def test_limit_counts_fields_of_every_kind_of_form(self):
        def urlencoded(n):
            body = b"a=&" * n
            return ({"REQUEST_METHOD": "POST", "CONTENT_TYPE": "application/x-www-form-urlencoded",
                     "CONTENT_LENGTH": str(len(body))}, body)

        def query(n):
            return {"REQUEST_METHOD": "GET", "QUERY_STRING": "a=&" * n}, b""

        def parts(n):
            # The last part is a file of a megabyte: refused before its file
            # is made, and then drained.
            body = multipart([("a", "")] * (n - 1), [("f", "big.bin", b"x" * (1 << 20))])
            return post_env(body), body

        cases = [
            # (name, "max form fields" or None, form, fields, the limit when refused)
            ("URL-encoded at the limit", "5", urlencoded, 5, None),
            ("URL-encoded over it", "5", urlencoded, 6, 5),
            ("query string over it", "5", query, 6, 5),
            ("multipart at the limit", "5", parts, 5, None),
            ("multipart over it", "5", parts, 6, 5),
            ("the default, at the limit", None, urlencoded, 100000, None),
            ("the default, over it", None, urlencoded, 100001, 100000),
            ("not a number keeps the default", "many", urlencoded, 100001, 100000),
            ("an integer", 7, urlencoded, 8, 7),
        ]
        for name, limit, form, fields, refused in cases:
            with self.subTest(name), ScriptServer() as srv:
                extra = {} if limit is None else {"max form fields": limit}
                with Gateway(debug_settings(srv.port, **extra)) as gw:
                    env, body = form(fields)
                    proc, writer = start(gw, env, body)
                    status, out = finish(proc, writer)
                    self.assertTrue(writer.taken, "the whole body was taken")
                    if refused:
                        self.assertEqual((status, out), (157, b""))
                        self.assertEqual(srv.requests, [])
                        self.assertIn("form refused: more than %d fields (max form fields)\n"
                                      % refused, gw.log())
                    else:
                        self.assertEqual((status, out), (0, REPLY))
                        self.assertEqual(len(srv.requests), 1)
                    self.assertEqual(gw.files(), [])


class UnreadBodyIsDrained(unittest.TestCase):
    def test_unread_body_is_taken(self):
        big = os.urandom(1 << 20)
        refused = multipart([("AvailableSpace", "10")], [("f", "big.bin", big)])
        json_body = b'{"data": "' + big.hex().encode() + b'"}'
        cases = [
            # (name, environment, body, exit status)
            ("a body type that is not parsed",
             {"REQUEST_METHOD": "POST", "CONTENT_TYPE": "application/json",
              "CONTENT_LENGTH": str(len(json_body))}, json_body, 0),
            ("the space check's refusal", post_env(refused), refused, 255),
            ("a body sent to a GET request",
             {"REQUEST_METHOD": "GET", "QUERY_STRING": "a=1",
              "CONTENT_LENGTH": str(len(big))}, big, 0),
        ]
        for name, env, body, status in cases:
            with self.subTest(name), ScriptServer() as srv, Gateway(debug_settings(srv.port)) as gw:
                proc, writer = start(gw, env, body)
                self.assertEqual(finish(proc, writer), (status, REPLY))
                self.assertTrue(writer.taken, "the whole body was taken")
                # What the script server receives is as before.
                self.assertEqual(len(srv.requests), 1)
                doc = srv.requests[0].document
                if status == 255:
                    self.assertEqual(doc["CGI-env"]["cgiOverspace"], len(body) - 10)
                self.assertTrue(gw.log().endswith("ret 0\n\n\n"), gw.log())
                self.assertEqual(gw.files(), [])

    def test_server_that_reads_the_reply_only_after_the_body(self):
        # Apache's mod_cgi and fcgiwrap write the whole body before they read
        # the reply. A body the gateway never reads is taken before the
        # exchange, so that a reply larger than a pipe buffer cannot leave
        # both sides waiting for each other.
        body = b'{"data": "' + b"x" * (1 << 20) + b'"}'
        reply = b"Content-Type: text/plain\r\n\r\n" + b"r" * (1 << 20)
        env = {"REQUEST_METHOD": "PUT", "CONTENT_TYPE": "application/json",
               "CONTENT_LENGTH": str(len(body))}
        with ScriptServer(reply=("utf8", reply)) as srv, Gateway(debug_settings(srv.port)) as gw:
            proc, writer = start(gw, env, body)
            writer.join(20)
            self.assertTrue(writer.taken, "the body was taken before the reply was read")
            self.assertEqual(finish(proc, writer), (0, reply))
            self.assertEqual(len(srv.requests), 1)

    def test_drain_ends_with_the_input_or_a_request_to_end(self):
        body = b'{"a": 1}' + b" " * 300_000
        env = {"REQUEST_METHOD": "POST", "CONTENT_TYPE": "application/json"}
        with ScriptServer() as srv, Gateway(debug_settings(srv.port)) as gw:
            with self.subTest("input ends before the announced length"):
                proc, writer = start(gw, dict(env, CONTENT_LENGTH=str(len(body) * 2)), body)
                start_time = time.monotonic()
                self.assertEqual(finish(proc, writer), (0, REPLY))
                self.assertLess(time.monotonic() - start_time, 10)
                self.assertTrue(writer.taken)
            self.assertEqual(len(srv.requests), 1)

            with self.subTest("the web server ends the gateway"):
                # The refused upload stalls after its first part, with the
                # reply written; the gateway takes the body until SIGTERM,
                # then ends with the status of the request.
                upload = multipart([("AvailableSpace", "10")], [("f", "big.bin", body)])
                env = dict(post_env(upload), CONTENT_LENGTH=str(len(upload) * 2))
                proc, writer = start(gw, env, upload, hold=True)
                self.assertEqual(proc.stdout.read(len(REPLY)), REPLY)
                writer_done = time.monotonic() + 10
                while writer.taken is None and time.monotonic() < writer_done:
                    time.sleep(0.02)
                self.assertTrue(writer.taken)
                time.sleep(0.2)
                self.assertIsNone(proc.poll(), "still taking the body")
                proc.send_signal(signal.SIGTERM)
                start_time = time.monotonic()
                self.assertEqual(finish(proc, writer), (255, b""))
                self.assertLess(time.monotonic() - start_time, 10)
            self.assertEqual(len(srv.requests), 2)
            self.assertEqual(gw.files(), [])


class ReadBodyEndsTheRequest(unittest.TestCase):
    def test_gateway_exits_when_the_body_was_read_whole(self):
        # The web server keeps its end of the pipe open after the body (the
        # client is still connected): a body the parse took to its last byte
        # leaves nothing to drain, so the gateway ends with the reply instead
        # of waiting for input that cannot come. The bound is a hang check.
        form = b"a=1&b=" + b"x" * 100_000
        upload = multipart([("a", "1")], [("f", "x.bin", os.urandom(200_000))])
        xml = b"<?xml version='1.0'?><methodCall><methodName>m</methodName></methodCall>"
        cases = [
            # (name, content type, body)
            ("url-encoded", "application/x-www-form-urlencoded", form),
            ("multipart", post_env(upload)["CONTENT_TYPE"], upload),
            ("text/xml", "text/xml", xml),
        ]
        for program in ("cgirelay", "cgirelay-legacy"):
            for name, content_type, body in cases:
                env = {"REQUEST_METHOD": "POST", "CONTENT_TYPE": content_type,
                       "CONTENT_LENGTH": str(len(body))}
                with self.subTest(program=program, body=name), ScriptServer() as srv, \
                        (LegacyGateway(debug_settings(srv.port)) if program == "cgirelay-legacy"
                         else Gateway(debug_settings(srv.port))) as gw:
                    if program == "cgirelay-legacy":
                        env["SCRIPT_NAME"] = gw.script_name
                    proc, writer = start(gw, env, body, hold=True)
                    watchdog = threading.Timer(8, proc.kill)
                    watchdog.start()
                    try:
                        result = finish(proc, writer)
                    finally:
                        watchdog.cancel()
                    self.assertEqual(result, (0, REPLY), "still waiting for input")
                    self.assertTrue(writer.taken)
                    self.assertEqual(len(srv.requests), 1)


class BodyWithoutLength(unittest.TestCase):
    CHUNKED = b"7\r\na=1&b=2\r\n0\r\n\r\n"

    def test_transfer_encoding_without_length_is_refused(self):
        form = {"REQUEST_METHOD": "POST", "CONTENT_TYPE": "application/x-www-form-urlencoded",
                "HTTP_TRANSFER_ENCODING": "chunked"}
        upload = multipart([("a", "1")], [("f", "x.bin", b"data")])
        cases = [
            # (name, environment, body)
            ("no CONTENT_LENGTH (busybox httpd)", form, self.CHUNKED),
            ("empty CONTENT_LENGTH (nginx, unbuffered)", dict(form, CONTENT_LENGTH=""), b""),
            ("an upload", dict(post_env(upload), HTTP_TRANSFER_ENCODING="chunked",
                               CONTENT_LENGTH=None), upload),
        ]
        for name, env, body in cases:
            with self.subTest(name), ScriptServer() as srv, Gateway(debug_settings(srv.port)) as gw:
                res = gw.run(env, body)
                self.assertEqual(res.status, 255)
                self.assertTrue(res.stdout.startswith(LENGTH_REQUIRED), res.stdout)
                self.assertIn(b"Content-Length", res.stdout)
                self.assertEqual(srv.connections, 0)
                self.assertIn("411 Length Required: Transfer-Encoding chunked without "
                              "CONTENT_LENGTH\n", res.log)
                self.assertEqual(res.files, [])

    def test_bodies_with_a_length_go_through(self):
        cases = [
            # A server that decoded the chunks passes their length.
            ("decoded", {"HTTP_TRANSFER_ENCODING": "chunked", "CONTENT_LENGTH": "7"}),
            ("no Transfer-Encoding", {"CONTENT_LENGTH": "7"}),
        ]
        for name, extra in cases:
            env = {"REQUEST_METHOD": "POST", "CONTENT_TYPE": "application/x-www-form-urlencoded",
                   **extra}
            with self.subTest(name), ScriptServer() as srv, Gateway(debug_settings(srv.port)) as gw:
                res = gw.run(env, b"a=1&b=2")
                self.assertEqual((res.status, res.stdout), (0, REPLY))
                self.assertEqual(srv.requests[0].document["b"], "2")


if __name__ == "__main__":
    unittest.main()
