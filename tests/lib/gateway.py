"""Runs the built gateway as a web server would, one request per run.

Two ways: Gateway lays out a private copy for process-level tests and runs
it with the CGI variables a test chooses; run_installed runs a gateway that
a web-server site (webservers.Site) installed, with the variables a web
server sets, and lets a test feed, hold or cut its standard input.

    with Gateway(config={"debug": True}) as gw:
        res = gw.run({"REQUEST_METHOD": "GET", "QUERY_STRING": "a=1"})
        res.status, res.stdout, res.log, res.files

Layout made in a fresh temporary folder <root>:
    <root>/gate        a symbolic link to the built program
    <root>/gatetemp/   its work directory, holding config.plist

`config` is a dict (written as an XML property list with plistlib), raw
bytes (written as they are), or None (no config.plist at all).

Each run starts from a small fixed environment (PATH, LC_ALL=C and any
sanitizer options of the test run) plus the CGI variables given; nothing
else of the caller's environment leaks into the request.
"""

import dataclasses
import os
import plistlib
import shutil
import socket
import subprocess
import tempfile
import time

__all__ = ["Gateway", "LegacyGateway", "Result", "binary", "closed_port", "unreachable_server",
           "run_installed", "leftovers", "settings", "debug_settings", "SOURCE_DIR", "BUILD_DIR",
           "GATEWAY", "LEGACY_TEST_PROGRAM", "LEGACY_TEST_ROOT"]

_PASS_THROUGH = ("ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS", "DBUS_SYSTEM_BUS_ADDRESS")

# The checkout and the build under test; ctest sets the variables.
SOURCE_DIR = os.environ.get("CGIRELAY_SOURCE_DIR") or os.path.abspath(
    os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", ".."))
BUILD_DIR = os.environ.get("CGIRELAY_BUILD_DIR") or os.path.join(SOURCE_DIR, "build")


def binary(legacy: bool = False) -> str:
    """Path of the built program, from the ctest environment."""
    var = "CGIRELAY_LEGACY_BIN" if legacy else "CGIRELAY_BIN"
    path = os.environ.get(var)
    if not path:
        path = os.path.join(BUILD_DIR, "cgirelay-legacy" if legacy else "cgirelay")
    return os.path.abspath(path)


GATEWAY = binary()


def closed_port() -> int:
    """A loopback TCP port with nothing listening on it (connect is refused)."""
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def unreachable_server(**switches) -> dict:
    """Settings that make any exchange fail at once (connection refused), for
    tests about what happens before the exchange; keyword arguments debug,
    debug_cgic and raw_body set those switches."""
    conf = {"remote address": "127.0.0.1", "remote port": str(closed_port()), "timeout": "2"}
    conf.update({_SWITCHES[k]: v for k, v in switches.items()})
    return conf


# The switches unreachable_server and the settings helpers take as keyword
# arguments, and the keys they stand for.
_SWITCHES = {"debug": "debug", "debug_cgic": "debug cgic", "raw_body": "raw-body"}


def settings(port, address="127.0.0.1", timeout="10", **extra):
    """Settings for a script server: "remote port" port (a number, or a list
    of them), "remote address" address (a list, or None for none: the
    document then goes as a file reference), "timeout" (None: not set, the
    gateway's 20 s). Keyword arguments debug, debug_cgic and raw_body set
    those switches; any other extra key is added as given."""
    conf = {"remote port": [str(p) for p in port] if isinstance(port, list) else str(port)}
    if address is not None:
        conf["remote address"] = address
    if timeout is not None:
        conf["timeout"] = timeout
    for name, value in extra.items():
        conf[_SWITCHES.get(name, name)] = value
    return conf


def debug_settings(port, address="127.0.0.1", timeout=None, debug=True, **extra):
    """settings() with the debug log on and, unless given, the gateway's own
    time limit: what most process tests run with."""
    return settings(port, address, timeout, debug=debug, **extra)


def leftovers(work_dir):
    """Entries of a work directory other than the settings and the log."""
    return sorted(set(os.listdir(work_dir)) - {"config.plist", "debug"})


def settled(listing, seconds=10.0):
    """What listing() returns once it is empty, or when seconds have passed.

    Behind a web server the client can hold the whole answer a moment before
    the gateway has ended: it writes the reply out first and only then
    removes the request document, the uploads and the progress lists. A
    check for files left behind waits, a bounded time, for that clean-up."""
    deadline = time.monotonic() + seconds
    while True:
        left = listing()
        if not left or time.monotonic() >= deadline:
            return left
        time.sleep(0.02)


@dataclasses.dataclass
class Result:
    status: int          # exit status (0-255), or -N when killed by signal N
    stdout: bytes
    stderr: bytes
    log: str             # the debug log, decoded from Mac Roman ("" when absent)
    files: list          # names left in the work directory, sorted
    pid: int


class Gateway:
    def __init__(self, config=None, program=None, name: str = "gate"):
        self.root = os.path.realpath(tempfile.mkdtemp(prefix="cgirelay-gw-"))
        self.name = name
        self.program = os.path.join(self.root, name)
        self.work = self.program + "temp/"
        os.symlink(program or binary(), self.program)
        os.mkdir(self.work)
        # As the set-up guide has it: other accounts cannot enter.
        os.chmod(self.work, 0o750)
        self.write_config(config)

    # -- set-up -----------------------------------------------------------
    def write_config(self, config) -> None:
        path = os.path.join(self.work, "config.plist")
        if config is None:
            if os.path.exists(path):
                os.unlink(path)
        elif isinstance(config, (bytes, bytearray)):
            with open(path, "wb") as f:
                f.write(config)
        else:
            with open(path, "wb") as f:
                plistlib.dump(config, f, fmt=plistlib.FMT_XML)

    def clear_log(self) -> None:
        try:
            os.unlink(self.log_path)
        except FileNotFoundError:
            pass

    @property
    def log_path(self) -> str:
        return os.path.join(self.work, "debug")

    def log_bytes(self) -> bytes:
        try:
            with open(self.log_path, "rb") as f:
                return f.read()
        except FileNotFoundError:
            return b""

    def log(self) -> str:
        return self.log_bytes().decode("mac_roman")

    def files(self) -> list:
        """Files in the work directory other than config.plist and debug."""
        return sorted(n for n in os.listdir(self.work) if n not in ("config.plist", "debug"))

    # -- running ----------------------------------------------------------
    def run(self, env=None, body: bytes = b"", timeout: float = 30, argv0=None, cwd=None,
            stdin=None, shell_before: str = None) -> Result:
        """One request. env holds the CGI variables; body goes to standard
        input (or pass an open file as stdin). argv0 is the program path the
        gateway sees (default: the absolute path of the link), cwd the folder
        it starts in (default: root). shell_before is a sh command run first
        in the process that then becomes the gateway: $$ is the gateway's
        process id and $1 its work directory. Raises subprocess.TimeoutExpired
        after killing the process when it outlives timeout."""
        full = self._environment(env)
        args, executable = [argv0 or self.program], self.program
        if shell_before is not None:
            # exec keeps the shell's process id for the gateway.
            args = ["sh", "-c", shell_before + ' && exec "$0"', self.program, self.work]
            executable = None
        proc = subprocess.Popen(args, executable=executable,
                                cwd=cwd or self.root, env=full,
                                stdin=stdin if stdin is not None else subprocess.PIPE,
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        try:
            out, err = proc.communicate(None if stdin is not None else body, timeout=timeout)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.communicate()
            raise
        status = proc.returncode
        return Result(status=status, stdout=out, stderr=err, log=self.log(),
                      files=self.files(), pid=proc.pid)

    def _environment(self, env):
        full = {"PATH": "/usr/bin:/bin", "LC_ALL": "C"}
        for key in _PASS_THROUGH:
            if key in os.environ:
                full[key] = os.environ[key]
        full.update({k: v for k, v in (env or {}).items() if v is not None})
        return full

    def spawn(self, env=None, body: bytes = b"") -> subprocess.Popen:
        """Starts one request and returns the running process, for a test
        that reads its standard output as it comes (a streamed reply) or
        signals it: body is written and standard input closed; standard
        output is a pipe, standard error is dropped. The caller waits for
        the process and closes proc.stdout."""
        proc = subprocess.Popen([self.program], cwd=self.root, env=self._environment(env),
                                stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                stderr=subprocess.DEVNULL)
        if body:
            proc.stdin.write(body)
        proc.stdin.close()
        return proc

    # -- clean-up ---------------------------------------------------------
    def close(self) -> None:
        shutil.rmtree(self.root, ignore_errors=True)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()


# The legacy program under test: cgirelay-legacy-test, the legacy program
# built with its fixed work-directory root in the build folder.
LEGACY_TEST_PROGRAM = os.environ.get("CGIRELAY_LEGACY_TEST_BIN",
                                     os.path.join(BUILD_DIR, "cgirelay-legacy-test"))
LEGACY_TEST_ROOT = os.environ.get("CGIRELAY_LEGACY_TEST_ROOT",
                                  os.path.join(BUILD_DIR, "legacy-root") + "/")


class LegacyGateway(Gateway):
    """A legacy installation: the work directory is LEGACY_TEST_ROOT + name +
    "temp/", reached with SCRIPT_NAME "/cgi-bin/" + name."""

    def __init__(self, config=None):
        super().__init__(config=None, program=os.path.abspath(LEGACY_TEST_PROGRAM))
        os.makedirs(LEGACY_TEST_ROOT, exist_ok=True)
        self.work = tempfile.mkdtemp(prefix="gw", suffix="temp", dir=LEGACY_TEST_ROOT) + "/"
        self.script_name = "/cgi-bin/" + os.path.basename(self.work[:-1])[:-len("temp")]
        self.write_config(config)

    def run(self, env=None, **kw):
        full = {"SCRIPT_NAME": self.script_name}
        full.update(env or {})
        return super().run(full, **kw)

    def close(self):
        shutil.rmtree(self.work, ignore_errors=True)
        super().close()


def run_installed(prog, query="", method="GET", body=b"", content_type="", stdin_writer=None,
                  timeout=60, keep=None, hold_stdin=False, preexec_fn=None):
    """Runs an installed gateway as a web server would; (status, stdout).

    stdin_writer(stdin) writes the body, or part of it. Then standard input
    is closed, as when the client is gone, unless hold_stdin is set: then it
    stays open until the gateway has exited, as for a client that is still
    connected but sends nothing more. keep.gateway is set to the process
    while it runs, for a test that signals it."""
    env = {"PATH": "/usr/bin:/bin", "GATEWAY_INTERFACE": "CGI/1.1", "REQUEST_METHOD": method,
           "QUERY_STRING": query, "SCRIPT_NAME": "/cgi-bin/" + os.path.basename(prog),
           "SERVER_NAME": "127.0.0.1", "SERVER_PORT": "80", "SERVER_PROTOCOL": "HTTP/1.1",
           "REMOTE_ADDR": "127.0.0.1"}
    if method == "POST":
        env["CONTENT_TYPE"] = content_type
        env["CONTENT_LENGTH"] = str(len(body))
    p = subprocess.Popen([prog], env=env, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                         cwd=os.path.dirname(prog), preexec_fn=preexec_fn)
    if keep is not None:
        keep.gateway = p
    if stdin_writer:
        try:
            stdin_writer(p.stdin)
            if hold_stdin:
                # The gateway writes at most a small reply, which the pipe
                # holds until it is read below.
                try:
                    p.wait(timeout)
                except subprocess.TimeoutExpired:
                    p.kill()
                    p.wait()
                    raise AssertionError("the gateway still runs after %d s" % timeout)
            p.stdin.close()
            out = p.stdout.read()
            p.wait(timeout)
        finally:
            p.stdin.close()
            p.stdout.close()
        return p.returncode, out
    out, _ = p.communicate(body, timeout=timeout)
    return p.returncode, out
