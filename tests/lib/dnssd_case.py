"""Pieces of test_dnssd.py that run inside its network namespaces.

    dnssd_case.py serve DIR
        A script server on port $DNSSD_PORT (every address of the namespace
        it runs in). For each request it stores the received frame as
        DIR/request.bin, waits (at most 10 s) for DIR/go to exist, so that
        the test can look at the waiting gateway, then answers with a "utf8"
        reply holding REPLY. With DIR "-" it answers at once.

    dnssd_case.py gateway BIN RESULT [--serve-dir DIR] [--freeze WHAT]
        Runs one GET request through the gateway BIN configured with
        "service" $DNSSD_TYPE and writes what happened to RESULT as JSON:
        exit status, standard output, debug log, elapsed seconds and, when a
        server records into DIR, the libraries mapped by the gateway while it
        waited for the reply. --freeze stops the named process of this run
        (e.g. dbus-daemon) with SIGSTOP for the length of the request.

    dnssd_case.py allowlist BIN RESULT
        Runs one GET request through the gateway BIN configured with
        "service" $DNSSD_TYPE and "service addresses" ALLOWED_NETWORK, which
        holds this namespace's address but not the peer's. Once the gateway
        has logged that it skipped the service published by the peer, a
        second service of the type is published from this namespace, with a
        script server on ALLOWED_PORT answering ALLOWED_REPLY. Writes what
        happened to RESULT as for "gateway", plus "published" (whether the
        second service was published).

    dnssd_case.py ending BIN RESULT [--freeze WHAT]
        Runs one POST request with an uploaded file through the gateway BIN
        configured with "service" $DNSSD_TYPE, and sends it SIGTERM half a
        second after it has logged that it looks for the service. Writes to
        RESULT as for "gateway", plus "signalled" (whether the gateway still
        ran when the signal was sent), "after_signal" (seconds from the
        signal to the end of the process), "during" and "left" (the work
        directory's names just before the signal and after the end).

Also imported by test_dnssd.py for the gateway set-up.
"""
import json
import os
import plistlib
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time

import forms

# The frame code is the one script servers use (python/cgirelay).
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "python"))
from cgirelay.server import flatten, read_frame as _read_frame  # noqa: E402

REPLY = b"Content-Type: text/plain\r\n\r\nfound by DNS-SD\n"
ALLOWED_REPLY = b"Content-Type: text/plain\r\n\r\nat an allowed address\n"
ALLOWED_NETWORK = "198.18.53.0/31"   # netns-avahi.sh: .1 is ours, .2 the peer's
ALLOWED_PORT = 4712
SKIP_LINE = "skipped: not in \"service addresses\""
MAX_FRAME = 64 << 20


def read_frame(conn: socket.socket) -> bytes:
    """The frame the peer sent; empty when it closed before a whole frame."""
    return _read_frame(conn, MAX_FRAME) or b""


def wait_for(predicate, seconds: float, step: float = 0.02) -> bool:
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        if predicate():
            return True
        time.sleep(step)
    return predicate()


def serve_once(conn: socket.socket, record_dir: str) -> None:
    conn.settimeout(30)
    with conn:
        raw = read_frame(conn)
        if record_dir == "-":
            conn.sendall(flatten("utf8", REPLY))
            return
        tmp = os.path.join(record_dir, "request.tmp")
        with open(tmp, "wb") as f:
            f.write(raw)
        os.rename(tmp, os.path.join(record_dir, "request.bin"))
        wait_for(lambda: os.path.exists(os.path.join(record_dir, "go")), 10)
        conn.sendall(flatten("utf8", REPLY))


def serve(record_dir: str) -> None:
    port = int(os.environ["DNSSD_PORT"])
    srv = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    srv.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    srv.bind(("0.0.0.0", port))
    srv.listen(8)
    srv.settimeout(1)
    end = time.monotonic() + 300  # outlives any one run; teardown ends it sooner
    while time.monotonic() < end:
        try:
            conn, _ = srv.accept()
        except socket.timeout:
            continue
        serve_once(conn, record_dir)


def make_gateway_dir(binary: str, settings: dict, copy: bool = False) -> tuple:
    """A folder holding the gateway (a link to binary, or a copy) and its
    work directory with config.plist. Returns (folder, program, work dir)."""
    top = tempfile.mkdtemp(prefix="cgirelay-dnssd-")
    prog = os.path.join(top, "cgirelay")
    if copy:
        # A static program comes with its dynamic twin, which does the
        # DNS-SD work, as in the install.
        for src_path, dst_path in ((binary, prog), (binary + "-dynamic", prog + "-dynamic")):
            if src_path != binary and not os.path.exists(src_path):
                continue
            with open(src_path, "rb") as src, open(dst_path, "wb") as dst:
                dst.write(src.read())
            os.chmod(dst_path, 0o755)
    else:
        os.symlink(os.path.abspath(binary), prog)
    work = prog + "temp/"
    os.mkdir(work)
    with open(work + "config.plist", "wb") as f:
        plistlib.dump(settings, f)
    return top, prog, work


def cgi_env(extra=None) -> dict:
    env = {
        "PATH": "/usr/bin:/bin",
        "GATEWAY_INTERFACE": "CGI/1.1",
        "REQUEST_METHOD": "GET",
        "QUERY_STRING": "probe=dnssd",
        "SERVER_NAME": "localhost",
        "SERVER_PORT": "80",
        "SERVER_PROTOCOL": "HTTP/1.1",
        "SCRIPT_NAME": "/cgi-bin/cgirelay",
        "REMOTE_ADDR": "127.0.0.1",
    }
    for key in ("DBUS_SYSTEM_BUS_ADDRESS", "ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"):
        if key in os.environ:
            env[key] = os.environ[key]
    env.update(extra or {})
    return env


def mapped_libraries(pid: int) -> list:
    libs = set()
    try:
        with open(f"/proc/{pid}/maps") as f:
            for line in f:
                parts = line.split()
                # Every mapped file: a static program maps no library but
                # itself, and still shows that it was seen while it ran.
                if len(parts) >= 6 and parts[5].startswith("/"):
                    libs.add(os.path.basename(parts[5]))
    except OSError:
        pass
    return sorted(libs)


def debug_log(work: str) -> str:
    """The gateway's debug log in its work directory so far ("" before it exists)."""
    try:
        with open(work + "debug", "rb") as f:
            return f.read().decode("latin-1")
    except OSError:
        return ""


def run_gateway(prog: str, work: str, record_dir=None, limit: float = 60) -> dict:
    """Runs one request; while the server holds its reply, reads the
    gateway's mapped libraries and then lets the server answer."""
    start = time.monotonic()
    proc = subprocess.Popen([prog], executable=prog, env=cgi_env(), stdin=subprocess.DEVNULL,
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    maps = None
    if record_dir:
        request = os.path.join(record_dir, "request.bin")
        if wait_for(lambda: os.path.exists(request) or proc.poll() is not None, limit):
            if proc.poll() is None:
                maps = mapped_libraries(proc.pid)
        open(os.path.join(record_dir, "go"), "w").close()
    try:
        out, err = proc.communicate(timeout=max(1.0, limit - (time.monotonic() - start)))
    except subprocess.TimeoutExpired:
        proc.kill()
        out, err = proc.communicate()
    elapsed = time.monotonic() - start
    return {"status": proc.returncode, "stdout": out.decode("latin-1"),
            "stderr": err.decode("latin-1"), "elapsed": elapsed, "log": debug_log(work), "maps": maps}


def own_pid(what: str):
    """The PID netns-avahi.sh recorded for what it started in our namespace."""
    with open(os.path.join(os.environ["DNSSD_STATE"], "pids")) as f:
        for line in f:
            fields = line.split()
            if fields[2:4] == [what, os.environ["DNSSD_NS"]]:
                return int(fields[0])
    return None


def gateway(binary: str, result: str, record_dir=None, freeze=None) -> None:
    settings = {
        "debug": True,
        "service": os.environ["DNSSD_TYPE"],
        # ignored with "service": a wrong port, an address nothing answers
        # on and a time limit too short for any connection
        "remote port": "1",
        "remote address": "203.0.113.1",
        "timeout": "0.001",
    }
    top, prog, work = make_gateway_dir(binary, settings)
    frozen = own_pid(freeze) if freeze else None
    if frozen:
        os.kill(frozen, signal.SIGSTOP)
    try:
        res = run_gateway(prog, work, record_dir)
    finally:
        if frozen:
            os.kill(frozen, signal.SIGCONT)
    res["expect_addr"] = os.environ.get("DNSSD_EXPECT_ADDR", "")
    with open(result, "w") as f:
        json.dump(res, f)
    subprocess.run(["rm", "-rf", top], check=False)


def allowlist(binary: str, result: str) -> None:
    srv = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    srv.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    srv.bind(("0.0.0.0", ALLOWED_PORT))
    srv.listen(1)
    srv.settimeout(60)

    def answer():
        try:
            conn, _ = srv.accept()
        except OSError:
            return
        with conn:
            conn.settimeout(30)
            read_frame(conn)
            conn.sendall(flatten("utf8", ALLOWED_REPLY))

    threading.Thread(target=answer, daemon=True).start()
    settings = {"debug": True, "service": os.environ["DNSSD_TYPE"],
                "service addresses": [ALLOWED_NETWORK]}
    top, prog, work = make_gateway_dir(binary, settings)
    start = time.monotonic()
    proc = subprocess.Popen([prog], executable=prog, env=cgi_env(), stdin=subprocess.DEVNULL,
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    publisher = None

    try:
        if wait_for(lambda: SKIP_LINE in debug_log(work) or proc.poll() is not None, 15):
            if proc.poll() is None:
                publisher = subprocess.Popen(
                    ["avahi-publish", "-s", "ci-allowed", os.environ["DNSSD_TYPE"],
                     str(ALLOWED_PORT)], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        try:
            out, err = proc.communicate(timeout=60)
        except subprocess.TimeoutExpired:
            proc.kill()
            out, err = proc.communicate()
    finally:
        if publisher:
            publisher.terminate()
            try:
                publisher.wait(10)
            except subprocess.TimeoutExpired:
                publisher.kill()
                publisher.wait()
        srv.close()
    res = {"status": proc.returncode, "stdout": out.decode("latin-1"),
           "stderr": err.decode("latin-1"), "elapsed": time.monotonic() - start,
           "log": debug_log(work), "published": publisher is not None}
    with open(result, "w") as f:
        json.dump(res, f)
    subprocess.run(["rm", "-rf", top], check=False)


UPLOAD_BOUNDARY = "EndingXyZ"


def upload_body() -> bytes:
    return forms.multipart(files=[("f", "a.bin", b"u" * 5000)], boundary=UPLOAD_BOUNDARY)


def ending(binary: str, result: str, freeze=None) -> None:
    settings = {"debug": True, "service": os.environ["DNSSD_TYPE"]}
    top, prog, work = make_gateway_dir(binary, settings)
    body = upload_body()
    env = cgi_env({"REQUEST_METHOD": "POST", "QUERY_STRING": "",
                   "CONTENT_TYPE": "multipart/form-data; boundary=" + UPLOAD_BOUNDARY,
                   "CONTENT_LENGTH": str(len(body))})

    frozen = own_pid(freeze) if freeze else None
    if frozen:
        os.kill(frozen, signal.SIGSTOP)
    try:
        start = time.monotonic()
        proc = subprocess.Popen([prog], executable=prog, env=env, stdin=subprocess.PIPE,
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        proc.stdin.write(body)
        proc.stdin.close()
        wait_for(lambda: "Looking for service" in debug_log(work) or proc.poll() is not None, 30)
        time.sleep(0.5)
        during = sorted(os.listdir(work))
        signalled = proc.poll() is None
        sent = time.monotonic()
        if signalled:
            proc.send_signal(signal.SIGTERM)
        try:
            out = proc.stdout.read()
            err = proc.stderr.read()
            proc.wait(timeout=60)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait()
        ended = time.monotonic()
    finally:
        if frozen:
            os.kill(frozen, signal.SIGCONT)
    res = {"status": proc.returncode, "stdout": out.decode("latin-1"),
           "stderr": err.decode("latin-1"), "elapsed": ended - start, "log": debug_log(work),
           "signalled": signalled, "after_signal": ended - sent, "during": during,
           "left": sorted(os.listdir(work))}
    with open(result, "w") as f:
        json.dump(res, f)
    subprocess.run(["rm", "-rf", top], check=False)


def main(argv):
    if argv[1:2] == ["serve"]:
        serve(argv[2])
        return 0
    if argv[1:2] == ["allowlist"]:
        allowlist(argv[2], argv[3])
        return 0
    if argv[1:2] == ["ending"]:
        opts = dict(zip(argv[4::2], argv[5::2]))
        ending(argv[2], argv[3], opts.get("--freeze"))
        return 0
    if argv[1:2] == ["gateway"]:
        binary, result = argv[2], argv[3]
        opts = dict(zip(argv[4::2], argv[5::2]))
        gateway(binary, result, opts.get("--serve-dir"), opts.get("--freeze"))
        return 0
    print(__doc__, file=sys.stderr)
    return 2


if __name__ == "__main__":
    sys.exit(main(sys.argv))
