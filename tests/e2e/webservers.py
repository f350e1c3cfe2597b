"""Private lighttpd and Apache httpd instances that run the gateway as a CGI
program, for the end-to-end tests.

Each instance lives in a temporary folder of its own (configuration, pid
file, logs, document root) and listens on 127.0.0.1 on a free port. The
gateway is installed the way a site installs it: the program copied into
cgi-bin, its work directory next to it (program name + "temp") holding
config.plist. When the tests run as root the web servers drop to www-data,
so the gateway runs as an unprivileged user, as it does on a real site.
"""

import os
import plistlib
import pwd
import shutil
import signal
import socket
import subprocess
import tempfile
import time
import urllib.request

WEB_USER = "www-data"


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
    """A folder tree holding one or more installations of the gateway."""

    def __init__(self, gateway_bin, prefix="cgirelay-e2e-"):
        self.root = tempfile.mkdtemp(prefix=prefix)
        os.chmod(self.root, 0o755)
        self.htdocs = self._dir("htdocs", 0o755)
        self.cgi_bin = self._dir("cgi-bin", 0o755)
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
        directory; returns the work directory."""
        prog = os.path.join(self.cgi_bin, name)
        shutil.copy2(self.gateway_bin, prog)
        os.chmod(prog, 0o755)
        work = prog + "temp"
        os.makedirs(work, exist_ok=True)
        os.chmod(work, 0o777)
        with open(os.path.join(work, "config.plist"), "wb") as f:
            plistlib.dump(settings, f, fmt=plistlib.FMT_XML)
        os.chmod(os.path.join(work, "config.plist"), 0o644)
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

    def url(self, path):
        return "http://127.0.0.1:%d%s" % (self.port, path)

    def start(self):
        self.port = free_port()
        conf = self.write_config()
        with open(os.path.join(self.conf_dir, "stderr.log"), "wb") as err:
            self.proc = subprocess.Popen(self.command(conf), stdout=subprocess.DEVNULL,
                                         stderr=err, start_new_session=True)
        deadline = time.monotonic() + 15
        while time.monotonic() < deadline:
            if self.proc.poll() is not None:
                raise RuntimeError("%s exited at start-up: %s" % (self.name, self.logs()))
            try:
                with socket.create_connection(("127.0.0.1", self.port), timeout=0.5):
                    return self
            except OSError:
                time.sleep(0.05)
        self.stop()
        raise RuntimeError("%s did not listen: %s" % (self.name, self.logs()))

    def stop(self):
        if self.proc and self.proc.poll() is None:
            # Our own process group: the server and the workers it forked.
            os.killpg(self.proc.pid, signal.SIGTERM)
            try:
                self.proc.wait(10)
            except subprocess.TimeoutExpired:
                os.killpg(self.proc.pid, signal.SIGKILL)
                self.proc.wait(10)
        self.proc = None

    def logs(self):
        out = []
        for name in sorted(os.listdir(self.conf_dir)):
            if name.endswith(".log"):
                with open(os.path.join(self.conf_dir, name), errors="replace") as f:
                    out.append("--- %s\n%s" % (name, f.read()[-4000:]))
        return "\n".join(out)


class Lighttpd(WebServer):
    name = "lighttpd"

    def write_config(self):
        user = web_user()
        lines = [
            'server.modules = ("mod_access", "mod_alias", "mod_cgi")',
            'alias.url = ("/cgi-bin/" => "%s/")' % self.site.cgi_bin,
            'server.document-root = "%s"' % self.site.htdocs,
            'server.bind = "127.0.0.1"',
            "server.port = %d" % self.port,
            'server.pid-file = "%s/lighttpd.pid"' % self.conf_dir,
            'server.errorlog = "%s/error.log"' % self.conf_dir,
            'server.upload-dirs = ("%s")' % self.conf_dir,
            "server.max-connections = 1024",
            "server.max-request-size = 262144",
            # Hand the body to the gateway as it arrives, so that an upload's
            # progress can be watched while it runs.
            "server.stream-request-body = 1",
            'index-file.names = ("index.html")',
            'mimetype.assign = (".html" => "text/html; charset=utf-8", '
            '".js" => "text/javascript", ".css" => "text/css", "" => "application/octet-stream")',
            '$HTTP["url"] =~ "^/cgi-bin/" { cgi.assign = ("" => "") }',
        ]
        if user:
            lines += ['server.username = "%s"' % user, 'server.groupname = "%s"' % user]
        conf = os.path.join(self.conf_dir, "lighttpd.conf")
        with open(conf, "w") as f:
            f.write("\n".join(lines) + "\n")
        os.chmod(self.conf_dir, 0o777)
        return conf

    def command(self, conf):
        return ["lighttpd", "-D", "-f", conf]


class Apache(WebServer):
    name = "apache"
    MODULES = "/usr/lib/apache2/modules"

    def write_config(self):
        user = web_user()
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
            'ScriptAlias /cgi-bin/ "%s/"' % self.site.cgi_bin,
            '<Directory "%s">\n  Require all granted\n</Directory>' % self.site.htdocs,
            '<Directory "%s">\n  Options +ExecCGI\n  Require all granted\n</Directory>'
            % self.site.cgi_bin,
        ]
        if user:
            lines += ["User %s" % user, "Group %s" % user]
        conf = os.path.join(self.conf_dir, "httpd.conf")
        with open(conf, "w") as f:
            f.write("\n".join(lines) + "\n")
        return conf

    def command(self, conf):
        return ["/usr/sbin/apache2", "-f", conf, "-DFOREGROUND"]


SERVERS = {"lighttpd": Lighttpd, "apache": Apache}


def http(url, data=None, headers=None, timeout=60):
    """(status, headers, body) of one request; HTTP errors are answers too."""
    req = urllib.request.Request(url, data=data, headers=headers or {})
    try:
        with urllib.request.urlopen(req, timeout=timeout) as r:
            return r.status, dict(r.headers), r.read()
    except urllib.error.HTTPError as e:
        return e.code, dict(e.headers), e.read()


def multipart(fields, files, boundary="----cgirelayE2E7d93"):
    """Body and content type of a multipart/form-data form. fields: list of
    (name, text); files: list of (name, filename, bytes)."""
    out = bytearray()
    for name, value in fields:
        out += ("--%s\r\nContent-Disposition: form-data; name=\"%s\"\r\n\r\n" % (boundary, name)).encode()
        out += value.encode() + b"\r\n"
    for name, filename, data in files:
        out += ("--%s\r\nContent-Disposition: form-data; name=\"%s\"; filename=\"%s\"\r\n"
                "Content-Type: application/octet-stream\r\n\r\n" % (boundary, name, filename)).encode()
        out += data + b"\r\n"
    out += ("--%s--\r\n" % boundary).encode()
    return bytes(out), "multipart/form-data; boundary=" + boundary
