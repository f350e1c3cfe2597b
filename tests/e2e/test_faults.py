"""Faults around the gateway: a script server that dies or dawdles, a client
that goes away in the middle of an upload, a work directory on a full file
system, and a reply file that is gone before it is copied. Each ends with the
outcome the gateway promises and nothing left behind in the work directory or
the progress folder."""

import json
import os
import plistlib
import signal
import socket
import subprocess
import time
import unittest

import webservers
from gateway import GATEWAY, leftovers, run_installed, settings, settled
from script_server import EchoServer


def catches(pid, sig):
    """True once the process has a handler for sig."""
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("SigCgt:"):
                return bool(int(line.split()[1], 16) >> (sig - 1) & 1)
    return False


# Signals with which web servers (and people at a terminal) end a CGI
# program: lighttpd's SIGTERM, an alarm set before exec, and the rest.
END_SIGNALS = [signal.SIGTERM, signal.SIGHUP, signal.SIGINT, signal.SIGQUIT, signal.SIGALRM]


def upload_form(progress_id, size):
    data = os.urandom(size)
    return webservers.multipart([("Progressbar", progress_id)], [("f", "big.bin", data)])


class FaultCase(unittest.TestCase):
    def setUp(self):
        self.site = webservers.Site(GATEWAY)
        self.addCleanup(self.site.remove)
        self.script = EchoServer(self.site.replies)
        self.addCleanup(self.script.stop)
        self.work = self.site.install("relay", settings(
            self.script.port, **{"Progressbar-Folder": self.site.progress}))
        self.prog = os.path.join(self.site.cgi_bin, "relay")

    def assertNothingLeft(self):
        self.assertEqual(settled(lambda: leftovers(self.work)), [])
        self.assertEqual(settled(lambda: os.listdir(self.site.progress)), [])
        self.assertEqual(os.listdir(self.site.replies), [])

    def test_script_server_killed_mid_reply(self):
        # The connection ends before a whole frame: an empty response, and
        # the exchange itself counts as done.
        status, out = run_installed(self.prog, "mode=die")
        self.assertEqual((status, out), (0, b""))
        self.script.proc.wait(10)
        self.assertFalse(self.script.alive())
        self.assertNothingLeft()
        # With the server gone, the next request finds nobody listening.
        status, out = run_installed(self.prog, "x=1")
        self.assertEqual(out, b"")
        self.assertEqual(status, 111)  # ECONNREFUSED
        self.assertNothingLeft()

    def test_slow_script_server(self):
        # The answer takes 1.5 s and arrives in 7-byte pieces: the client gets
        # it whole, once it is complete.
        start = time.monotonic()
        status, out = run_installed(self.prog, "mode=slow&delay=1.5&x=%C3%A9")
        self.assertGreaterEqual(time.monotonic() - start, 1.5)
        self.assertEqual(status, 0)
        head, _, body = out.partition(b"\r\n\r\n")
        self.assertEqual(head, b"Content-Type: application/json")
        self.assertEqual(json.loads(body)["fields"]["x"], "é")
        self.assertNothingLeft()

    def test_reply_file_vanishes_before_the_copy(self):
        status, out = run_installed(self.prog, "mode=vanish")
        self.assertEqual((status, out), (0, b""))
        self.assertNothingLeft()

    def test_client_disconnects_mid_upload(self):
        # The body stops at 60 % of its announced length, after the
        # "Progressbar" field and inside the file: the parse fails, nothing
        # reaches the script server or the client, and neither the temporary
        # file nor the progress list stays.
        body, ctype = upload_form("cut42", 400_000)

        def writer(stdin):
            stdin.write(body[: len(body) * 6 // 10])
            stdin.flush()
            time.sleep(0.3)

        # The announced length is the whole body's.
        status, out = run_installed(self.prog, method="POST", body=body, content_type=ctype,
                                  stdin_writer=writer)
        self.assertEqual((status, out), (255, b""))
        self.assertNothingLeft()

    def wait_for(self, condition, what, seconds=10):
        deadline = time.monotonic() + seconds
        while time.monotonic() < deadline and not condition():
            time.sleep(0.02)
        self.assertTrue(condition(), what)

    def test_web_server_ends_the_gateway_mid_upload(self):
        # What a web server does when the client goes: a signal while the
        # gateway waits for more of the body from a client that still holds
        # the connection open. The request ends as a failed parse, with its
        # files removed, instead of the process dying with them in place or
        # waiting on for the rest of the body.
        body, ctype = upload_form("term9", 400_000)
        for sig in END_SIGNALS:
            with self.subTest(signal=sig.name):
                def writer(stdin):
                    stdin.write(body[:200_000])
                    stdin.flush()
                    self.wait_for(lambda: os.listdir(self.site.progress)
                                  and leftovers(self.work), "the upload is under way")
                    self.assertEqual(os.listdir(self.site.progress), ["term9.plist"])
                    self.gateway.send_signal(sig)

                status, out = run_installed(self.prog, method="POST", body=body,
                                          content_type=ctype, stdin_writer=writer, keep=self,
                                          hold_stdin=True, timeout=20)
                self.assertEqual((status, out), (255, b""))
                self.assertNothingLeft()

    def test_web_server_ends_the_gateway_mid_body(self):
        # The other bodies: a form read whole before it is parsed ends the
        # same way; a text/xml body read while the document is built leaves
        # nothing to send, and the exchange ends before it waits, as at its
        # time limit (-1712).
        form = b"a=" + b"x" * 100_000
        xml = b"<?xml version='1.0'?><methodCall>" + b"y" * 100_000
        cases = [("application/x-www-form-urlencoded", form, 255),
                 ("text/xml", xml, -1712 & 0xFF)]
        for ctype, body, code in cases:
            for sig in END_SIGNALS:
                with self.subTest(content_type=ctype, signal=sig.name):
                    def writer(stdin):
                        stdin.write(body[: len(body) // 2])
                        stdin.flush()
                        # Its signal handlers are installed together.
                        self.wait_for(lambda: catches(self.gateway.pid, signal.SIGTERM),
                                      "the gateway has started")
                        time.sleep(0.1)  # most likely inside the read by now
                        self.gateway.send_signal(sig)

                    status, out = run_installed(self.prog, method="POST", body=body,
                                              content_type=ctype, stdin_writer=writer,
                                              keep=self, hold_stdin=True, timeout=20)
                    self.assertEqual((status, out), (code, b""))
                    self.assertNothingLeft()

    def test_web_server_ends_the_wait_for_the_reply(self):
        # The request document is at the script server, which takes its time:
        # the signal ends the wait as the time limit would, and the document
        # is removed.
        for sig in END_SIGNALS:
            with self.subTest(signal=sig.name):
                def writer(stdin):
                    self.wait_for(lambda: leftovers(self.work),
                                  "the request document exists")
                    self.gateway.send_signal(sig)

                status, out = run_installed(self.prog, "mode=slow&delay=30", stdin_writer=writer,
                                          keep=self, hold_stdin=True, timeout=20)
                self.assertEqual((status, out), (-1712 & 0xFF, b""))
                self.assertNothingLeft()

    def test_alarm_set_before_exec(self):
        # A web server that limits its CGI programs with alarm() before exec:
        # the alarm outlives exec and comes while the gateway waits for the
        # script server.
        body, ctype = webservers.multipart([("a", "1")], [("f", "up.bin", os.urandom(50_000))])

        def writer(stdin):
            stdin.write(body)
            stdin.flush()

        status, out = run_installed(self.prog, "mode=slow&delay=30", method="POST", body=body,
                                  content_type=ctype, stdin_writer=writer, hold_stdin=True,
                                  timeout=20, preexec_fn=lambda: signal.alarm(1))
        self.assertEqual((status, out), (-1712 & 0xFF, b""))
        self.assertNothingLeft()

    @unittest.skipUnless(os.getuid() == 0, "mounting a small file system needs root")
    def test_work_directory_on_a_full_file_system(self):
        # The work directory is a 64 KiB tmpfs: an upload that does not fit
        # fails as a whole rather than reaching the script server cut short;
        # a request without uploads still goes through.
        subprocess.run(["mount", "-t", "tmpfs", "-o", "size=64k,mode=0777", "tmpfs", self.work],
                       check=True)
        self.addCleanup(subprocess.run, ["umount", self.work], check=False)
        with open(os.path.join(self.work, "config.plist"), "wb") as f:
            plistlib.dump(settings(self.script.port), f)

        body, ctype = webservers.multipart([("a", "1")], [("f", "big.bin", os.urandom(200_000))])
        status, out = run_installed(self.prog, method="POST", body=body, content_type=ctype)
        self.assertEqual((status, out), (255, b""))
        self.assertEqual(leftovers(self.work), [])

        status, out = run_installed(self.prog, "x=2")
        self.assertEqual(status, 0)
        self.assertEqual(json.loads(out.partition(b"\r\n\r\n")[2])["fields"], {"x": "2"})
        self.assertEqual(leftovers(self.work), [])


class ClientGoneThroughWebServer:
    """The same disconnect as seen from a real web server: the client closes
    its connection while the web server passes the body to the gateway.
    lighttpd then ends the gateway with SIGTERM at once, Apache closes its
    input and signals it later. nginx passes the body on as it arrives
    (fastcgi_request_buffering off), so the gateway is under way there too."""

    SERVER = None

    def test_client_disconnects_mid_upload(self):
        site = webservers.Site(GATEWAY)
        self.addCleanup(site.remove)
        script = EchoServer(site.replies)
        self.addCleanup(script.stop)
        work = site.install("relay", settings(
            script.port, **{"Progressbar-Folder": site.progress}))
        web = self.SERVER(site)
        self.addCleanup(web.stop)
        web.start()

        body, ctype = upload_form("gone7", 2_000_000)
        s = socket.create_connection(("127.0.0.1", web.port))
        s.sendall(("POST /cgi-bin/relay HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: %s\r\n"
                   "Content-Length: %d\r\n\r\n" % (ctype, len(body))).encode())
        s.sendall(body[:500_000])
        self.addCleanup(s.close)
        # Wait until the upload is under way: its progress list and its
        # temporary file exist.
        deadline = time.monotonic() + 10
        while time.monotonic() < deadline:
            if os.listdir(site.progress) and leftovers(work):
                break
            time.sleep(0.05)
        self.assertEqual(os.listdir(site.progress), ["gone7.plist"])
        s.close()

        deadline = time.monotonic() + 15
        while time.monotonic() < deadline:
            if not leftovers(work) and not os.listdir(site.progress):
                break
            time.sleep(0.1)
        self.assertEqual(leftovers(work), [])
        self.assertEqual(os.listdir(site.progress), [])


class ClientGoneThroughLighttpd(ClientGoneThroughWebServer, unittest.TestCase):
    SERVER = webservers.Lighttpd


class ClientGoneThroughApache(ClientGoneThroughWebServer, unittest.TestCase):
    SERVER = webservers.Apache


class ClientGoneThroughNginx(ClientGoneThroughWebServer, unittest.TestCase):
    SERVER = webservers.Nginx


class ClientGoneThroughBusybox(ClientGoneThroughWebServer, unittest.TestCase):
    SERVER = webservers.Busybox


if __name__ == "__main__":
    unittest.main()
