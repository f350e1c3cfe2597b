"""Finding the script server by DNS-SD, against a real avahi-daemon.

avahi-daemon runs only inside network namespaces made by netns-avahi.sh
(two namespaces joined by a veth pair of their own, a private D-Bus system
bus in each): multicast DNS never reaches the machine's own interfaces. The
gateway runs in the first namespace; the service is published, and its
script server listens, in the second one, so that discovery really crosses
the wire.

The tests need root and network namespaces; without them they are skipped
with the reason. The checks that ordinary requests load no DNS-SD code run
everywhere.
"""
import json
import os
import shutil
import socket
import subprocess
import sys
import tempfile
import threading
import unittest

import dnssd_case
from cgirelay.server import unflatten  # on the path dnssd_case set

HERE = os.path.dirname(os.path.abspath(__file__))
NETNS = os.path.join(HERE, "netns-avahi.sh")
BIN = os.environ.get("CGIRELAY_BIN", "")
DNSSD_LIBS = ("libavahi", "libdbus", "libcgirelay_dnssd")

# Exit statuses: the result code's low 8 bits.
NO_ADDRESS = -5 & 0xFF
NO_DAEMON = -26 & 0xFF      # Avahi: daemon not running
TIMED_OUT = -15 & 0xFF      # Avahi: timed out


def namespaces_unavailable():
    """Why network namespaces cannot be made here, or None."""
    if os.geteuid() != 0:
        return "needs root to make network namespaces"
    for tool in ("ip", "unshare", "avahi-daemon", "dbus-daemon", "avahi-publish"):
        if not shutil.which(tool):
            return f"{tool} is not installed (scripts/install-deps.sh installs it)"
    probe = subprocess.run(["unshare", "--net", "true"], capture_output=True, timeout=10)
    if probe.returncode != 0:
        return "network namespaces cannot be made here: " + probe.stderr.decode(errors="replace")
    return None


def dnssd_libraries(libs):
    return [lib for lib in libs if lib.startswith(DNSSD_LIBS)]


@unittest.skipUnless(BIN, "CGIRELAY_BIN not set")
class DiscoveryWithRealDaemon(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        why = namespaces_unavailable()
        if why:
            raise unittest.SkipTest(why)

    def request(self, *options, serve=False, freeze=None, mode="gateway"):
        """One gateway request inside the namespaces; its result (dict)."""
        tmp = tempfile.mkdtemp(prefix="cgirelay-dnssd-test-")
        self.addCleanup(shutil.rmtree, tmp, True)
        os.chmod(tmp, 0o755)
        result = os.path.join(tmp, "result.json")
        helper = os.path.normpath(os.path.join(HERE, "..", "lib", "dnssd_case.py"))
        cmd = ["bash", NETNS, "--no-install", "--timeout", "120", *options]
        inner = [sys.executable, helper, mode, BIN, result]
        if serve:
            cmd += ["--remote", "--serve", f"exec {sys.executable} {helper} serve {tmp}"]
            if mode == "gateway":
                inner += ["--serve-dir", tmp]
        if freeze:
            inner += ["--freeze", freeze]
        run = subprocess.run(cmd + ["--"] + inner, capture_output=True, timeout=300)
        self.assertEqual(run.returncode, 0, run.stderr.decode(errors="replace")[-3000:])
        with open(result) as f:
            res = json.load(f)
        request = os.path.join(tmp, "request.bin")
        if os.path.exists(request):
            with open(request, "rb") as f:
                res["request"] = f.read()
        return res

    def assertLogged(self, res, *lines):
        for line in lines:
            self.assertIn(line, res["log"])

    def test_published_service_is_found_and_answers(self):
        res = self.request(serve=True)
        self.assertEqual(res["status"], 0, res)
        self.assertEqual(res["stdout"].encode("latin-1"), dnssd_case.REPLY)
        self.assertLogged(res, "Looking for service '_scriptsrv._tcp'\n", "MyResolveCallback\n")
        self.assertNotIn("Service error", res["log"])
        # "remote port", "remote address" and "timeout" were ignored, and the
        # request went as XML text
        desc_type, data = unflatten(res["request"])
        self.assertEqual(desc_type, "utf8")
        self.assertTrue(data.startswith(b"<?xml"))
        self.assertIn(b"probe=dnssd", data)
        # the positive control of the "no DNS-SD code" checks below
        self.assertTrue(any(lib.startswith("libavahi-client.so")
                            for lib in res["maps"] or []), res["maps"])

    def test_service_outside_the_allowed_addresses_is_skipped(self):
        # The peer publishes the type first (and would answer); with
        # "service addresses" holding only this namespace's address, the
        # gateway skips it, browses on, and takes the service published here
        # after the skip.
        res = self.request(serve=True, mode="allowlist")
        self.assertTrue(res["published"], res)
        self.assertEqual(res["status"], 0, res)
        self.assertEqual(res["stdout"].encode("latin-1"), dnssd_case.ALLOWED_REPLY)
        self.assertLogged(res, "Service at 198.18.53.2 port 4711 " + dnssd_case.SKIP_LINE)
        self.assertNotIn("Service error", res["log"])
        self.assertNotIn("request", res, "the skipped server was sent the request")
        self.assertLess(res["elapsed"], 20)

    def test_nothing_published_ends_after_the_browse_limit(self):
        res = self.request("--no-publish")
        self.assertEqual(res["status"], NO_ADDRESS, res)
        self.assertEqual(res["stdout"], "")
        self.assertLogged(res, "Service error -5\n")
        self.assertNotIn("MyResolveCallback", res["log"])
        self.assertGreaterEqual(res["elapsed"], 19.5)
        self.assertLess(res["elapsed"], 26)

    def test_daemon_not_running_gives_the_browser_error_at_once(self):
        res = self.request("--no-avahi")
        self.assertEqual(res["status"], NO_DAEMON, res)
        self.assertEqual(res["stdout"], "")
        self.assertLogged(res, "Looking for service '_scriptsrv._tcp'\n", "Service error -26\n")
        self.assertLess(res["elapsed"], 5)

    def test_service_with_only_an_ipv6_address_gives_minus_five(self):
        res = self.request("--ipv6-only")
        self.assertEqual(res["status"], NO_ADDRESS, res)
        self.assertEqual(res["stdout"], "")
        self.assertLogged(res, "Service error -5\n")
        # ended by the resolve limit, not the browse limit
        self.assertLess(res["elapsed"], 15)

    def test_sigterm_ends_discovery_at_once(self):
        # The web server ends the request while the gateway browses for a
        # service that is not there, or waits for a bus that does not
        # answer: discovery ends as at its time limit, within about a
        # second instead of up to 25 s, and the request document and the
        # upload are removed.
        cases = [
            ("a browse that finds nothing", ("--no-publish",), None, NO_ADDRESS),
            ("a frozen bus", (), "dbus-daemon", TIMED_OUT),
        ]
        for name, options, freeze, status in cases:
            with self.subTest(name):
                res = self.request(*options, freeze=freeze, mode="ending")
                self.assertTrue(res["signalled"], res)
                # what the signal must not leave behind was there before it
                self.assertTrue(any(n.startswith("xmlin") for n in res["during"]), res)
                self.assertTrue(any(n.startswith("cgic") for n in res["during"]), res)
                self.assertLess(res["after_signal"], 1.5, res)
                self.assertEqual(res["status"], status, res)
                self.assertEqual(res["stdout"], "")
                self.assertLogged(res, "Service error %d\n" % (status - 256))
                self.assertEqual(res["left"], ["config.plist", "debug"], res)

    def test_frozen_bus_cannot_hold_the_request_past_its_deadline(self):
        res = self.request(freeze="dbus-daemon")
        self.assertEqual(res["status"], TIMED_OUT, res)
        self.assertLogged(res, "Service error -15\n")
        self.assertGreaterEqual(res["elapsed"], 24.5)
        self.assertLess(res["elapsed"], 30)


@unittest.skipUnless(BIN, "CGIRELAY_BIN not set")
class NoDnssdCodeWhenUnused(unittest.TestCase):
    def test_program_links_no_dnssd_library(self):
        out = subprocess.run(["ldd", BIN], capture_output=True, text=True, timeout=30).stdout
        self.assertEqual([l for l in out.split() if l.startswith(DNSSD_LIBS)], [], out)

    def test_ordinary_request_maps_no_dnssd_library(self):
        srv = socket.socket()
        srv.bind(("127.0.0.1", 0))
        srv.listen(1)
        srv.settimeout(30)
        self.addCleanup(srv.close)
        record = tempfile.mkdtemp(prefix="cgirelay-dnssd-rec-")
        self.addCleanup(shutil.rmtree, record, True)
        thread = threading.Thread(target=lambda: dnssd_case.serve_once(srv.accept()[0], record),
                                  daemon=True)
        thread.start()
        settings = {"debug": True, "remote address": "127.0.0.1",
                    "remote port": str(srv.getsockname()[1])}
        top, prog, work = dnssd_case.make_gateway_dir(BIN, settings)
        self.addCleanup(shutil.rmtree, top, True)
        res = dnssd_case.run_gateway(prog, work, record)
        thread.join(15)
        self.assertEqual(res["status"], 0, res)
        self.assertEqual(res["stdout"].encode("latin-1"), dnssd_case.REPLY)
        self.assertTrue(res["maps"], "the gateway's libraries were not seen while it waited")
        self.assertEqual(dnssd_libraries(res["maps"]), [], res["maps"])

    def test_unloadable_module_fails_the_request_with_a_debug_line(self):
        # A copy of the program next to a broken module: the module is found
        # but cannot be loaded, as when the Avahi library is missing.
        settings = {"debug": True, "service": "_scriptsrv._tcp"}
        top, prog, work = dnssd_case.make_gateway_dir(BIN, settings, copy=True)
        self.addCleanup(shutil.rmtree, top, True)
        with open(os.path.join(top, "libcgirelay_dnssd.so"), "wb") as f:
            f.write(b"not a shared object\n")
        res = dnssd_case.run_gateway(prog, work, limit=30)
        self.assertEqual(res["status"], 255, res)
        self.assertEqual(res["stdout"], "")
        self.assertIn("DNS-SD is not available: ", res["log"])
        self.assertIn("libcgirelay_dnssd.so", res["log"])
        self.assertIn("Service error -1\n", res["log"])
        self.assertLess(res["elapsed"], 5)

    @unittest.skipUnless(os.path.exists(BIN + "-dynamic"), "the program is not static")
    def test_static_program_without_its_twin_fails_the_request_with_a_debug_line(self):
        # The static program loads no module; without the twin that would,
        # the request fails as without the module.
        settings = {"debug": True, "service": "_scriptsrv._tcp"}
        top, prog, work = dnssd_case.make_gateway_dir(BIN, settings, copy=True)
        self.addCleanup(shutil.rmtree, top, True)
        os.unlink(prog + "-dynamic")
        res = dnssd_case.run_gateway(prog, work, limit=30)
        self.assertEqual(res["status"], 255, res)
        self.assertEqual(res["stdout"], "")
        self.assertIn('The "service" setting needs the dynamically linked cgirelay-dynamic, '
                      "which cannot be run: %s/cgirelay-dynamic: No such file or directory; "
                      % top, res["log"])
        self.assertIn("DNS-SD is not available: libcgirelay_dnssd.so: not loaded by a "
                      "statically linked program\n", res["log"])
        self.assertIn("Service error -1\n", res["log"])
        self.assertLess(res["elapsed"], 5)


if __name__ == "__main__":
    unittest.main()
