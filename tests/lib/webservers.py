"""Private web server instances that run the gateway as a CGI program, for
the end-to-end tests: lighttpd, Apache httpd, nginx with fcgiwrap, busybox
httpd.

Each instance lives in a folder of its own under the site (configuration,
pid file, logs, sockets) and listens on 127.0.0.1 on a free port; it is
started and stopped by process id, never through the system's service. The
part of each configuration that concerns the gateway is read from
examples/ (lighttpd-cgirelay.conf.in, apache-cgirelay.conf.in,
nginx-cgirelay.conf.in, busybox-httpd.conf, cgirelay-wrapper.sh.in), so what
a site copies from there is what these tests run.

The gateway is installed the way a site installs it: the program copied into
the site's cgi-bin folder (outside the document root), its work directory
next to it (program name + "temp") holding config.plist. busybox httpd runs
only what lies in <document root>/cgi-bin/, so there a two-line wrapper
starts the program by its absolute path, and the work directory stays the
same and outside the document root. When the tests run as root the web
servers run CGI programs as www-data, as on a real site.
"""

import os
import plistlib
import pwd
import re
import shutil
import signal
import socket
import subprocess
import tempfile
import time
import urllib.request

import forms

WEB_USER = "www-data"
EXAMPLES = os.path.join(os.environ.get("CGIRELAY_SOURCE_DIR")
                        or os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", ".."),
                        "examples")


def example(name, **values):
    """The text of examples/<name> with each @KEY@ replaced by values[KEY]."""
    with open(os.path.join(EXAMPLES, name)) as f:
        text = f.read()
    for key, value in values.items():
        text = text.replace("@%s@" % key, str(value))
    left = re.findall(r"@[A-Z_]+@", text)
    if left:
        raise ValueError("%s: no value for %s" % (name, ", ".join(sorted(set(left)))))
    return text


def free_port():
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    return port


def web_user():
    """The user the web server runs CGI programs as, or None for ourselves."""
    if os.getuid() != 0:
        return None
    try:
        pwd.getpwnam(WEB_USER)
        return WEB_USER
    except KeyError:
        return None


class Site:
    """A folder tree holding one or more installations of the gateway:
    htdocs/ (the document root), cgi-bin/ (the programs and their work
    directories, outside the document root), htdocs/cgi-bin/ (wrappers for
    servers whose CGI folder lies in the document root), progress/,
    replies/ and logs/."""

    def __init__(self, gateway_bin, prefix="cgirelay-e2e-"):
        self.root = tempfile.mkdtemp(prefix=prefix)
        os.chmod(self.root, 0o755)
        self.htdocs = self._dir("htdocs", 0o755)
        self.cgi_bin = self._dir("cgi-bin", 0o755)
        self.wrappers = self._dir(os.path.join("htdocs", "cgi-bin"), 0o755)
        self.progress = self._dir("progress", 0o777)
        self.replies = self._dir("replies", 0o777)
        self.logs = self._dir("logs", 0o777)
        self.gateway_bin = gateway_bin

    def _dir(self, name, mode):
        path = os.path.join(self.root, name)
        os.makedirs(path, exist_ok=True)
        os.chmod(path, mode)
        return path

    def install(self, name, settings):
        """Copies the gateway to cgi-bin/<name> with settings in its work
        directory, and its wrapper to htdocs/cgi-bin/<name>; returns the work
        directory."""
        prog = os.path.join(self.cgi_bin, name)
        shutil.copy2(self.gateway_bin, prog)
        os.chmod(prog, 0o755)
        work = prog + "temp"
        os.makedirs(work, exist_ok=True)
        os.chmod(work, 0o777)
        with open(os.path.join(work, "config.plist"), "wb") as f:
            plistlib.dump(settings, f, fmt=plistlib.FMT_XML)
        os.chmod(os.path.join(work, "config.plist"), 0o644)
        wrapper = os.path.join(self.wrappers, name)
        with open(wrapper, "w") as f:
            f.write(example("cgirelay-wrapper.sh.in", PROGRAM=prog))
        os.chmod(wrapper, 0o755)
        return work

    def remove(self):
        shutil.rmtree(self.root, ignore_errors=True)


class WebServer:
    name = "?"

    def __init__(self, site):
        self.site = site
        self.port = None
        self.proc = None
        self.conf_dir = os.path.join(site.root, self.name)
        os.makedirs(self.conf_dir, exist_ok=True)
        # The web server's user writes its logs and sockets here.
        os.chmod(self.conf_dir, 0o777)

    def url(self, path):
        return "http://127.0.0.1:%d%s" % (self.port, path)

    def start(self):
        self.port = free_port()
        conf = self.write_config()
        self.proc = spawn(self.command(conf), os.path.join(self.conf_dir, "stderr.log"))
        try:
            wait_until(self.proc, self.name, lambda: connects(("127.0.0.1", self.port)))
        except RuntimeError:
            self.stop()
            raise RuntimeError("%s did not start: %s" % (self.name, self.logs()))
        return self

    def stop(self):
        stop(self.proc)
        self.proc = None

    def logs(self):
        out = []
        for name in sorted(os.listdir(self.conf_dir)):
            if name.endswith(".log"):
                with open(os.path.join(self.conf_dir, name), errors="replace") as f:
                    out.append("--- %s\n%s" % (name, f.read()[-4000:]))
        return "\n".join(out)

    def snippet(self, example_name, **values):
        """Writes examples/<example_name> filled in as cgirelay.conf in the
        configuration folder; returns its path."""
        path = os.path.join(self.conf_dir, "cgirelay.conf")
        with open(path, "w") as f:
            f.write(example(example_name, **values))
        return path


def spawn(args, stderr_path):
    """Starts args in a process group of its own (so that it and whatever it
    forks are stopped together), standard error to stderr_path."""
    with open(stderr_path, "wb") as err:
        return subprocess.Popen(args, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                stderr=err, start_new_session=True)


def stop(proc):
    """Stops a process started by spawn, and its process group."""
    if proc and proc.poll() is None:
        os.killpg(proc.pid, signal.SIGTERM)
        try:
            proc.wait(10)
        except subprocess.TimeoutExpired:
            os.killpg(proc.pid, signal.SIGKILL)
            proc.wait(10)


def connects(address):
    family = socket.AF_UNIX if isinstance(address, str) else socket.AF_INET
    try:
        with socket.socket(family, socket.SOCK_STREAM) as s:
            s.settimeout(0.5)
            s.connect(address)
            return True
    except OSError:
        return False


def wait_until(proc, name, ready, seconds=15):
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        if proc.poll() is not None:
            raise RuntimeError("%s exited at start-up" % name)
        if ready():
            return
        time.sleep(0.05)
    raise RuntimeError("%s did not get ready" % name)


def user_lines(fmt):
    """fmt % the web server's user when the tests run as root, else none."""
    user = web_user()
    return [fmt % {"user": user}] if user else []


class Lighttpd(WebServer):
    """first_modules: modules loaded before the others (a configuration
    that loads mod_staticfile ahead of mod_cgi). extra: configuration lines
    added at the end (a benchmark's proxy to a daemon, say)."""

    name = "lighttpd"

    def __init__(self, site, first_modules=(), extra=()):
        super().__init__(site)
        self.first_modules = tuple(first_modules)
        self.extra = list(extra)

    def write_config(self):
        cgi = self.snippet("lighttpd-cgirelay.conf.in", CGI_DIR=self.site.cgi_bin)
        modules = self.first_modules + ("mod_access", "mod_alias")
        lines = [
            "server.modules = (%s)" % ", ".join('"%s"' % m for m in modules),
            'server.document-root = "%s"' % self.site.htdocs,
            'server.bind = "127.0.0.1"',
            "server.port = %d" % self.port,
            'server.pid-file = "%s/lighttpd.pid"' % self.conf_dir,
            'server.errorlog = "%s/error.log"' % self.conf_dir,
            'server.upload-dirs = ("%s")' % self.conf_dir,
            "server.max-connections = 1024",
            'index-file.names = ("index.html")',
            'mimetype.assign = (".html" => "text/html; charset=utf-8", '
            '".js" => "text/javascript", ".css" => "text/css", "" => "application/octet-stream")',
            'include "%s"' % cgi,
        ] + user_lines('server.username = "%(user)s"\nserver.groupname = "%(user)s"') + self.extra
        conf = os.path.join(self.conf_dir, "lighttpd.conf")
        with open(conf, "w") as f:
            f.write("\n".join(lines) + "\n")
        return conf

    def command(self, conf):
        return ["lighttpd", "-D", "-f", conf]


class Apache(WebServer):
    name = "apache"
    MODULES = "/usr/lib/apache2/modules"

    def write_config(self):
        cgi = self.snippet("apache-cgirelay.conf.in", CGI_DIR=self.site.cgi_bin)
        run = os.path.join(self.conf_dir, "run")
        os.makedirs(run, exist_ok=True)
        mods = ["mpm_prefork", "authz_core", "mime", "alias", "cgi", "dir"]
        lines = ["LoadModule %s_module %s/mod_%s.so" % (m, self.MODULES, m) for m in mods]
        lines += [
            'ServerRoot "%s"' % self.conf_dir,
            'DefaultRuntimeDir "%s"' % run,
            'PidFile "%s/httpd.pid"' % run,
            "Listen 127.0.0.1:%d" % self.port,
            "ServerName 127.0.0.1",
            'ErrorLog "%s/error.log"' % self.conf_dir,
            "LogLevel warn",
            "TypesConfig /etc/mime.types",
            "AddDefaultCharset utf-8",
            # Enough workers for the concurrency test's 200 requests at once.
            "StartServers 8",
            "ServerLimit 256",
            "MaxRequestWorkers 256",
            "Timeout 60",
            'DocumentRoot "%s"' % self.site.htdocs,
            "DirectoryIndex index.html",
            '<Directory "%s">\n  Require all granted\n</Directory>' % self.site.htdocs,
            'Include "%s"' % cgi,
        ] + user_lines("User %(user)s\nGroup %(user)s")
        conf = os.path.join(self.conf_dir, "httpd.conf")
        with open(conf, "w") as f:
            f.write("\n".join(lines) + "\n")
        return conf

    def command(self, conf):
        return ["/usr/sbin/apache2", "-f", conf, "-DFOREGROUND"]


class Nginx(WebServer):
    """nginx in front of fcgiwrap, which runs the CGI programs; fcgiwrap is
    started by spawn-fcgi on a socket in the configuration folder."""

    name = "nginx"
    FCGIWRAP_CHILDREN = 8  # fcgiwrap runs one request at a time per child

    def start(self):
        self.socket = os.path.join(self.conf_dir, "fcgiwrap.sock")
        args = ["spawn-fcgi", "-n", "-s", self.socket, "-M", "0660"]
        user = web_user()
        if user:
            args += ["-u", user, "-g", user, "-U", user, "-G", user]
        args += ["--", shutil.which("fcgiwrap") or "/usr/sbin/fcgiwrap",
                 "-c", str(self.FCGIWRAP_CHILDREN)]
        self.fcgiwrap = spawn(args, os.path.join(self.conf_dir, "fcgiwrap.log"))
        try:
            wait_until(self.fcgiwrap, "fcgiwrap", lambda: connects(self.socket))
        except RuntimeError:
            self.stop()
            raise RuntimeError("fcgiwrap did not start: %s" % self.logs())
        return super().start()

    def stop(self):
        super().stop()
        stop(getattr(self, "fcgiwrap", None))
        self.fcgiwrap = None

    def write_config(self):
        cgi = self.snippet("nginx-cgirelay.conf.in", CGI_DIR=self.site.cgi_bin,
                           FCGIWRAP_SOCKET=self.socket)
        tmp = os.path.join(self.conf_dir, "tmp")
        os.makedirs(tmp, exist_ok=True)
        lines = user_lines("user %(user)s %(user)s;") + [
            "daemon off;",
            "worker_processes 2;",
            "pid %s/nginx.pid;" % self.conf_dir,
            "error_log %s/error.log warn;" % self.conf_dir,
            "events { worker_connections 1024; }",
            "http {",
            "  access_log off;",
            "  include /etc/nginx/mime.types;",
            "  charset utf-8;",
        ] + ["  %s_temp_path %s/%s;" % (kind, tmp, kind)
             for kind in ("client_body", "fastcgi", "proxy", "scgi", "uwsgi")] + [
            "  server {",
            "    listen 127.0.0.1:%d;" % self.port,
            "    root %s;" % self.site.htdocs,
            "    index index.html;",
            "    include %s;" % cgi,
            "  }",
            "}",
        ]
        conf = os.path.join(self.conf_dir, "nginx.conf")
        with open(conf, "w") as f:
            f.write("\n".join(lines) + "\n")
        return conf

    def command(self, conf):
        return ["nginx", "-c", conf, "-p", self.conf_dir]


class Busybox(WebServer):
    """busybox httpd: every file under <document root>/cgi-bin/ is a CGI
    program; here the site's wrappers."""

    name = "busybox"

    def write_config(self):
        conf = os.path.join(self.conf_dir, "httpd.conf")
        with open(conf, "w") as f:
            f.write(example("busybox-httpd.conf"))
        return conf

    def command(self, conf):
        args = ["busybox", "httpd", "-f", "-p", "127.0.0.1:%d" % self.port,
                "-h", self.site.htdocs, "-c", conf]
        user = web_user()
        if user:
            args += ["-u", "%s:%s" % (user, user)]
        return args


SERVERS = {"lighttpd": Lighttpd, "apache": Apache, "nginx": Nginx, "busybox": Busybox}


def http(url, data=None, headers=None, timeout=60, method=None):
    """(status, headers, body) of one request; HTTP errors are answers too."""
    req = urllib.request.Request(url, data=data, headers=headers or {}, method=method)
    try:
        with urllib.request.urlopen(req, timeout=timeout) as r:
            return r.status, dict(r.headers), r.read()
    except urllib.error.HTTPError as e:
        return e.code, dict(e.headers), e.read()


def multipart(fields, files, boundary="----cgirelayE2E7d93"):
    """Body and content type of a multipart/form-data form. fields: list of
    (name, text); files: list of (name, filename, bytes)."""
    return forms.multipart(fields, files, boundary), "multipart/form-data; boundary=" + boundary
