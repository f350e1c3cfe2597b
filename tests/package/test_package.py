"""The Debian package, made with cpack from the build under test and unpacked
into a folder of its own (dpkg -x): what it holds and where, the service
unit, the manual pages, and a request through the installed pieces: the
installed gateway copied into a CGI folder behind lighttpd, and the
installed bridge started by the unit's own launcher with an environment
file, as the service would start it."""

import glob
import gzip
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import unittest

import webservers
from gateway import BUILD_DIR, SOURCE_DIR

PREFIX = os.environ.get("CGIRELAY_INSTALL_PREFIX", "/usr/local").rstrip("/")
TOOLS = ("cpack", "dpkg-deb", "dpkg-shlibdeps")

APP = '''
import os, cgirelay

def application(environ, start_response):
    if environ["PATH_INFO"] == "/big":
        body = b"x" * (3 << 20)  # above the bridge's file threshold: a file reply
    else:
        body = ("package=%s cwd=%s script=%s path=%s user_setting=%s" % (
            os.path.dirname(cgirelay.__file__), os.getcwd(), environ["SCRIPT_NAME"],
            environ["PATH_INFO"], os.environ.get("MYAPP_SETTING"))).encode()
    start_response("200 OK", [("Content-Type", "text/plain"), ("Content-Length", str(len(body)))])
    return [body]
'''


def missing_tools():
    return [t for t in TOOLS if not shutil.which(t)]


@unittest.skipIf(missing_tools(), "needs %s (scripts/install-deps.sh build)" % " ".join(TOOLS))
@unittest.skipIf(os.environ.get("CGIRELAY_SANITIZE"), "a package is made from a build without sanitizers")
class Package(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.mkdtemp(prefix="cgirelay-package-")
        os.chmod(cls.tmp, 0o755)
        cls.addClassCleanup(shutil.rmtree, cls.tmp, True)
        started = time.monotonic()
        run = subprocess.run(["cpack", "-G", "DEB", "-B", os.path.join(cls.tmp, "out"),
                              "--config", os.path.join(BUILD_DIR, "CPackConfig.cmake")],
                             capture_output=True, text=True, timeout=300)
        if run.returncode != 0:
            raise AssertionError("cpack failed:\n" + run.stdout[-3000:] + run.stderr[-3000:])
        debs = glob.glob(os.path.join(cls.tmp, "out", "cgirelay_*.deb"))
        assert len(debs) == 1, debs
        cls.deb = debs[0]
        cls.root = os.path.join(cls.tmp, "root")
        subprocess.run(["dpkg-deb", "-x", cls.deb, cls.root], check=True, timeout=60)
        cls.seconds = time.monotonic() - started

    def installed(self, path):
        return os.path.join(self.root, (PREFIX + "/" + path).lstrip("/"))

    def field(self, name):
        return subprocess.run(["dpkg-deb", "-f", self.deb, name], capture_output=True, text=True,
                              check=True).stdout.strip()

    def test_name_and_control_fields(self):
        arch = subprocess.run(["dpkg", "--print-architecture"], capture_output=True, text=True,
                              check=True).stdout.strip()
        self.assertRegex(os.path.basename(self.deb), r"^cgirelay_[0-9][^_]*_%s\.deb$" % arch)
        # The DNS-SD module links Avahi; the bridge needs python3.
        depends = self.field("Depends")
        for needed in ("python3", "libavahi-client3", "libc6"):
            self.assertIn(needed, depends)
        self.assertGreater(int(self.field("Installed-Size")), 0)

    def test_layout(self):
        executables = ["lib/cgirelay/cgirelay", "lib/cgirelay/cgirelay-legacy",
                       "lib/cgirelay/cgirelay-dynamic", "lib/cgirelay/cgirelay-legacy-dynamic",
                       "lib/cgirelay/wsgi-service"]
        files = ["lib/cgirelay/libcgirelay_dnssd.so", "include/cgirelay/cgic.h",
                 "include/cgirelay/cgic/query.h", "lib/systemd/system/cgirelay-wsgi@.service",
                 "share/man/man8/cgirelay.8.gz", "share/man/man1/cgirelay-wsgi.1.gz",
                 "lib/python3/dist-packages/cgirelay/wsgi.py",
                 "lib/python3/dist-packages/cgirelay/server.py",
                 "lib/cgirelay/python/cgirelay/wsgi.py",
                 "share/doc/cgirelay/examples/app.env"]
        for path in executables + files:
            with self.subTest(path=path):
                self.assertTrue(os.path.isfile(self.installed(path)), path)
        for path in executables:
            self.assertTrue(os.access(self.installed(path), os.X_OK), path)
        # Every web-server example the e2e tests run is there as it is in
        # the checkout.
        for example in ("lighttpd-cgirelay.conf.in", "apache-cgirelay.conf.in",
                        "nginx-cgirelay.conf.in", "busybox-httpd.conf", "cgirelay-wrapper.sh.in"):
            with self.subTest(example=example), \
                    open(os.path.join(SOURCE_DIR, "examples", example), "rb") as a, \
                    open(self.installed("share/doc/cgirelay/examples/" + example), "rb") as b:
                self.assertEqual(a.read(), b.read())
        for page in sorted(os.listdir(os.path.join(SOURCE_DIR, "docs"))):
            with self.subTest(page=page):
                self.assertTrue(os.path.isfile(self.installed("share/doc/cgirelay/" + page)), page)
        for lib in ("libcgic.a", "libcgic_hooks.a", "libcgic_legacy.a"):
            self.assertEqual(len(glob.glob(self.installed("lib/*/cgirelay/" + lib)) +
                                 glob.glob(self.installed("lib/cgirelay/" + lib))), 1, lib)
        # Nothing lands in a folder a web server runs or serves.
        for dirpath, dirnames, filenames in os.walk(self.root):
            rel = os.path.relpath(dirpath, self.root)
            self.assertNotIn("cgi-bin", rel.split(os.sep))
            self.assertFalse(rel.startswith(("var/www", "srv")), rel)

    def test_programs_are_static_and_their_twins_dynamic(self):
        # The programs run per request start without the dynamic loader; the
        # twins beside them load libplist and the DNS-SD module.
        for name, static in (("cgirelay", True), ("cgirelay-legacy", True),
                             ("cgirelay-dynamic", False), ("cgirelay-legacy-dynamic", False)):
            with self.subTest(name=name):
                headers = subprocess.run(["readelf", "-lW", self.installed("lib/cgirelay/" + name)],
                                         capture_output=True, text=True, check=True).stdout
                self.assertEqual(" INTERP " not in headers, static, headers)

    def test_python_package_is_where_debian_python_looks(self):
        # The folder is on the search path of Debian's own python3.
        here = self.installed("lib/python3/dist-packages")
        system_dir = os.path.join(PREFIX, "lib/python3/dist-packages")
        if PREFIX == "/usr":
            out = subprocess.run(["/usr/bin/python3", "-c", "import sys; print('\\n'.join(sys.path))"],
                                 capture_output=True, text=True, check=True).stdout.split()
            self.assertIn(system_dir, out)
        env = {"PATH": os.environ["PATH"], "PYTHONPATH": here, "PYTHONDONTWRITEBYTECODE": "1"}
        out = subprocess.run(["/usr/bin/python3", "-c", "import cgirelay.wsgi, cgirelay.server;"
                              "print(cgirelay.__file__)"], env=env, cwd=self.tmp,
                             capture_output=True, text=True, check=True).stdout
        self.assertTrue(out.startswith(here), out)

    def test_service_unit(self):
        with open(self.installed("lib/systemd/system/cgirelay-wsgi@.service")) as f:
            unit = f.read()
        keys = dict(re.findall(r"^(\w+)=(.*)$", unit, re.M))
        expected = {
            "ExecStart": PREFIX + "/lib/cgirelay/wsgi-service",
            "EnvironmentFile": "/etc/cgirelay/%i.env",
            "User": "%i",
            "Group": "%i",
            "ExecReload": "/bin/kill -HUP $MAINPID",
        }
        for key, value in expected.items():
            self.assertEqual(keys.get(key), value, key)
        if not shutil.which("systemd-analyze"):
            self.skipTest("systemd-analyze is not installed")
        # systemd checks that ExecStart exists: point it at the unpacked
        # launcher; unknown or misspelt keys are reported on stderr.
        copy = os.path.join(self.tmp, "cgirelay-wsgi@demo.service")
        with open(copy, "w") as f:
            f.write(unit.replace(expected["ExecStart"], self.installed("lib/cgirelay/wsgi-service")))
        run = subprocess.run(["systemd-analyze", "verify", "--man=no", copy], capture_output=True,
                             text=True, timeout=60)
        self.assertEqual((run.returncode, run.stdout + run.stderr), (0, ""))

    def test_manual_pages(self):
        with open(os.path.join(SOURCE_DIR, "src/platform/settings_keys.h")) as f:
            keys = re.findall(r'SettingKey k\w+\{\s*"([^"]+)"', f.read())
        self.assertIn("reply folder", keys)
        for page, must in (("share/man/man8/cgirelay.8.gz", keys + ["EXIT STATUS", "111"]),
                           ("share/man/man1/cgirelay-wsgi.1.gz", ["--reply-dir", "--workers",
                                                                  "/etc/cgirelay/NAME.env"])):
            with self.subTest(page=page):
                with gzip.open(self.installed(page), "rt") as f:
                    source = f.read()
                if shutil.which("groff"):
                    run = subprocess.run(["groff", "-man", "-Tutf8", "-ww"], input=source,
                                         capture_output=True, text=True, timeout=60)
                    self.assertEqual(run.stderr, "")
                    text = re.sub(r".\x08", "", run.stdout)
                    text = re.sub(r"\s+", " ", text.replace("\u2010\n", "").replace("\u2010", "-"))
                    for word in must:
                        self.assertIn(word, text)

    def test_parsing_library_builds_a_program(self):
        compiler = shutil.which("c++")
        if not compiler or not shutil.which("pkg-config"):
            self.skipTest("needs c++ and pkg-config")
        pcs = glob.glob(self.installed("lib/*/pkgconfig/cgirelay-cgic.pc")) + \
            glob.glob(self.installed("lib/pkgconfig/cgirelay-cgic.pc"))
        self.assertEqual(len(pcs), 1)
        env = dict(os.environ, PKG_CONFIG_PATH=os.path.dirname(pcs[0]))
        flags = subprocess.run(["pkg-config", "--define-variable=prefix=" + self.installed(""),
                                "--cflags", "--libs", "cgirelay-cgic"], env=env,
                               capture_output=True, text=True, check=True).stdout.split()
        prog = os.path.join(self.tmp, "form-echo")
        subprocess.run([compiler, "-std=c++20", "-O0",
                        self.installed("share/doc/cgirelay/examples/form_echo.cpp"), *flags,
                        "-o", prog], check=True, timeout=300)
        env = {"REQUEST_METHOD": "GET", "QUERY_STRING": "name=%3Cb%3E&count=3",
               "PATH": os.environ["PATH"]}
        out = subprocess.run([prog], env=env, capture_output=True, check=True, timeout=30).stdout
        self.assertIn(b"&lt;b&gt;", out)

    @unittest.skipUnless(shutil.which("lighttpd"), "needs lighttpd")
    def test_request_through_the_installed_pieces(self):
        site = webservers.Site(self.installed("lib/cgirelay/cgirelay"), prefix="cgirelay-pkg-site-")
        self.addCleanup(site.remove)
        app_dir = os.path.join(self.tmp, "myapp")
        os.makedirs(app_dir)
        with open(os.path.join(app_dir, "myapp.py"), "w") as f:
            f.write(APP)
        port = webservers.free_port()
        port_file = os.path.join(self.tmp, "port")
        work = site.install("myapp", {"remote address": "127.0.0.1", "remote port": str(port),
                                      "reply folder": site.replies})
        # The work directory belongs to the account the web server runs the
        # gateway as: the bridge lets that account connect.
        user = webservers.web_user()
        if user:
            shutil.chown(work, user, user)
        # The environment file as an operator writes it from the example.
        with open(self.installed("share/doc/cgirelay/examples/app.env")) as f:
            env_text = f.read()
        values = {
            "CGIRELAY_APP": "myapp:application",
            "CGIRELAY_APP_DIR": app_dir,
            "CGIRELAY_PYTHON": "/usr/bin/python3",
            "CGIRELAY_PYTHONPATH": app_dir,
            "CGIRELAY_LISTEN_ARGS": '"--host 127.0.0.1 --port %d --port-file %s"' % (port, port_file),
            "CGIRELAY_REPLY_DIR": site.replies,
            "CGIRELAY_WORK_DIR": work,
            "CGIRELAY_WORKERS": "1",
        }
        for key, value in values.items():
            env_text, n = re.subn(r"^%s=.*$" % key, lambda _: "%s=%s" % (key, value), env_text,
                                  flags=re.M)
            self.assertEqual(n, 1, key)
        env_text += "MYAPP_SETTING=from-the-env-file\n"
        env_file = os.path.join(self.tmp, "myapp.env")
        with open(env_file, "w") as f:
            f.write(env_text)
        # What the unit does: the file's variables, then ExecStart. No
        # PYTHONPATH of the checkout: the package must find its own.
        clean = {"PATH": "/usr/sbin:/usr/bin:/sbin:/bin", "PYTHONDONTWRITEBYTECODE": "1"}
        with open(os.path.join(self.tmp, "bridge.log"), "wb") as log:
            bridge = subprocess.Popen(["sh", "-c", 'set -a; . "$1"; set +a; exec "$2"', "sh", env_file,
                                       self.installed("lib/cgirelay/wsgi-service")],
                                      env=clean, stdin=subprocess.DEVNULL, stdout=log, stderr=log,
                                      start_new_session=True)
        self.addCleanup(webservers.stop, bridge)
        webservers.wait_until(bridge, "the installed bridge", lambda: os.path.exists(port_file))
        web = webservers.Lighttpd(site).start()
        self.addCleanup(web.stop)

        status, _, body = webservers.http(web.url("/cgi-bin/myapp/hello"))
        with open(os.path.join(self.tmp, "bridge.log"), errors="replace") as f:
            self.assertEqual(status, 200, f.read()[-3000:])
        self.assertEqual(body.decode(), "package=%s cwd=%s script=/cgi-bin/myapp path=/hello "
                         "user_setting=from-the-env-file" % (
                             self.installed("lib/cgirelay/python/cgirelay"), app_dir))
        # A reply above the threshold travels as a file through the reply
        # folder the environment file and config.plist both name.
        status, _, body = webservers.http(web.url("/cgi-bin/myapp/big"))
        self.assertEqual((status, len(body)), (200, 3 << 20))
        self.assertEqual(os.listdir(site.replies), [])
        # SIGTERM, as systemctl stop sends it, ends the bridge.
        os.kill(bridge.pid, signal.SIGTERM)
        self.assertIsNotNone(bridge.wait(15))


if __name__ == "__main__":
    unittest.main()
