"""Runs the built gateway as a web server would, one request per run.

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

__all__ = ["Gateway", "Result", "binary", "closed_port", "unreachable_server"]

_PASS_THROUGH = ("ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS", "DBUS_SYSTEM_BUS_ADDRESS")


def binary(legacy: bool = False) -> str:
    """Path of the built program, from the ctest environment."""
    var = "CGIRELAY_LEGACY_BIN" if legacy else "CGIRELAY_BIN"
    path = os.environ.get(var)
    if not path:
        build = os.environ.get("CGIRELAY_BUILD_DIR", "build")
        path = os.path.join(build, "cgirelay-legacy" if legacy else "cgirelay")
    return os.path.abspath(path)


def closed_port() -> int:
    """A loopback TCP port with nothing listening on it (connect is refused)."""
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def unreachable_server() -> dict:
    """Settings that make any exchange fail at once (connection refused), for
    tests about what happens before the exchange."""
    return {"remote address": "127.0.0.1", "remote port": str(closed_port()), "timeout": "2"}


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
        full = {"PATH": "/usr/bin:/bin", "LC_ALL": "C"}
        for key in _PASS_THROUGH:
            if key in os.environ:
                full[key] = os.environ[key]
        full.update({k: v for k, v in (env or {}).items() if v is not None})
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

    # -- clean-up ---------------------------------------------------------
    def close(self) -> None:
        shutil.rmtree(self.root, ignore_errors=True)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()
