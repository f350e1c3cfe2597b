"""Peak resident memory of one gateway process for a large body that it keeps
in memory, against a peer reading the same body, side by side in one run.

Kinds of body (SIZE MiB each):
  text/xml, letters         peer: Python reading the body and decoding it
  text/xml, all "&"         peer: the same
  URL-encoded, one field    peer: Perl's CGI.pm (Debian libcgi-pm-perl)
  multipart, one text field peer: CGI.pm
and the same with content that grows when decoded (bytes that are not
UTF-8, control characters): text/xml, multipart, URL-encoded; then forms of
nothing but empty fields, where each field is a record or two for a few
bytes of body: URL-encoded "a=&" repeated, URL-encoded empty fields of
distinct names, multipart empty text fields.

A form of more fields than the gateway's "max form fields" (default 100000)
is refused (exit status 157): its row says so. MAX_FORM_FIELDS=N sets that
setting for the run, e.g. 2000000 to let every field of a 4 MiB body through.
KINDS=text picks the kinds whose name holds one of its words (e.g.
KINDS="empty" for the forms of empty fields alone). Without KINDS the forms of
empty fields run only at SIZE 8 or less: their peer (and the gateway before
the field limit) takes 60 to 140 times their size.

Each figure is the child's own peak (ru_maxrss from wait4), in MiB and as a
multiple of the body size. "fixed" is the same program's peak for an empty
GET, the part of the figure that does not grow with the body. The script
server on loopback reads the whole request frame (without keeping it) and
answers at once.

    python3 bench/memory.py BIN [SIZE_MIB]

A legacy program (a name with "legacy" in it) works in a folder under its
fixed root, taken from LEGACY_ROOT (default: legacy-root/ beside BIN, where
the build puts the root of cgirelay-legacy-test).
"""

import os
import shutil
import socket
import subprocess
import sys
import tempfile
import threading

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "python"))
from cgirelay.server import flatten, skip_frame  # noqa: E402

MiB = 1 << 20
REPLY = b"Content-Type: text/plain\r\n\r\nok"


def serve(sock, received):
    while True:
        try:
            conn, _ = sock.accept()
        except OSError:
            return
        with conn:
            try:
                length = skip_frame(conn, limit=0xFFFFFFFF)
            except (EOFError, OSError, ValueError):
                continue
            if length is None:
                continue
            received.append(length)
            conn.sendall(flatten("utf8", REPLY))


# The gateway's exit status for a form of too many fields.
REFUSED = "157"


def peak_kib(argv, env, body_path, refusal=None):
    """Runs argv with the body on standard input; its own peak RSS in KiB,
    and whether it exited with the status refusal.

    /usr/bin/time starts it and reads the peak from wait4: a child forked
    from this (large) Python process would inherit its high-water mark."""
    with open(body_path, "rb") as stdin:
        res = subprocess.run(["/usr/bin/time", "-f", "%M %x"] + argv, env=env, stdin=stdin,
                             stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    kib, status = res.stderr.decode().split()[-2:]
    if status != "0" and status != refusal:
        raise RuntimeError("%s exited with %s" % (argv[0], status))
    return int(kib), status == refusal


def bodies(size):
    letters = (b"abcdefghijklmnopqrstuvwxyz" * (size // 26 + 1))[:size]
    boundary = b"----membench7MA4YWxkTrZu0gW"
    head = b"--" + boundary + b"\r\nContent-Disposition: form-data; name=\"f\"\r\n\r\n"
    tail = b"\r\n--" + boundary + b"--\r\n"
    # Bytes that are not UTF-8 (each decodes to 2 or 3 bytes of UTF-8 by the
    # fallback) and controls (each becomes 3 bytes, or the value base64).
    high = (bytes(range(0x80, 0x100)) + b"\x01\x02" * 16) * (size // 160 + 1)
    return [
        ("text/xml, letters", "text/xml", letters, "python"),
        ("text/xml, all \"&\"", "text/xml", b"&" * size, "python"),
        ("URL-encoded, one field", "application/x-www-form-urlencoded",
         b"f=" + letters[:size - 2], "cgipm"),
        ("multipart, one text field", "multipart/form-data; boundary=" + boundary.decode(),
         head + letters[:size - len(head) - len(tail)] + tail, "cgipm"),
        ("text/xml, not UTF-8, controls", "text/xml", high[:size], "python"),
        ("multipart, text field not UTF-8", "multipart/form-data; boundary=" + boundary.decode(),
         head + high[:size - len(head) - len(tail)].replace(b"\r", b"") + tail, "cgipm"),
        ("URL-encoded, %XX escapes not UTF-8", "application/x-www-form-urlencoded",
         b"f=" + b"".join(b"%%%02X" % c for c in high[:(size - 2) // 3]), "cgipm"),
        ("URL-encoded, empty fields \"a=&\"", "application/x-www-form-urlencoded",
         b"f=&" + b"a=&" * ((size - 3) // 3), "cgipm"),
        ("URL-encoded, empty fields, distinct names", "application/x-www-form-urlencoded",
         distinct_names(size), "cgipm"),
        ("multipart, empty text fields", "multipart/form-data; boundary=x",
         empty_parts(b"x", size), "cgipm"),
    ]


def distinct_names(size):
    """URL-encoded empty fields named f, then a0, a1, ... in hexadecimal,
    up to size bytes."""
    out = [b"f=&"]
    n, i = 3, 0
    while True:
        field = b"a%x=&" % i
        if n + len(field) > size:
            break
        out.append(field)
        n += len(field)
        i += 1
    return b"".join(out)


def empty_parts(boundary, size):
    """A multipart body of empty text fields named f, then "a", about size
    bytes (a one-letter boundary: as many parts as the size allows)."""
    part = b"--" + boundary + b"\r\nContent-Disposition: form-data; name=\"a\"\r\n\r\n\r\n"
    first = part.replace(b'name="a"', b'name="f"')
    tail = b"--" + boundary + b"--\r\n"
    return first + part * ((size - len(first) - len(tail)) // len(part)) + tail


PYTHON_READER = ("import os, sys\n"
                 "n = int(os.environ['CONTENT_LENGTH'])\n"
                 "body = sys.stdin.buffer.read(n)\n"
                 "text = body.decode('utf-8', 'replace')\n"
                 "sys.stdout.write('Content-Type: text/plain\\r\\n\\r\\n%d' % len(text))\n")
CGIPM_READER = ("use CGI; my $q = CGI->new; my $v = $q->param('f');\n"
                "print \"Content-Type: text/plain\\r\\n\\r\\n\", length($v);\n")


def main():
    binary = os.path.abspath(sys.argv[1])
    size = int(sys.argv[2] if len(sys.argv) > 2 else 32) * MiB
    have_cgipm = subprocess.run(["perl", "-MCGI", "-e", "1"], capture_output=True).returncode == 0
    tmp = tempfile.mkdtemp(prefix="memory-bench.")
    sock = socket.socket()
    sock.bind(("127.0.0.1", 0))
    sock.listen(4)
    received = []
    work = None
    threading.Thread(target=serve, args=(sock, received), daemon=True).start()
    try:
        gate = os.path.join(tmp, "gate")
        shutil.copy(binary, gate)
        script_name = "/cgi-bin/gate"
        if "legacy" in os.path.basename(binary):
            root = os.environ.get("LEGACY_ROOT", os.path.join(os.path.dirname(binary), "legacy-root"))
            os.makedirs(root, exist_ok=True)
            work = tempfile.mkdtemp(prefix="membench", suffix="temp", dir=root) + "/"
            script_name = "/cgi-bin/" + os.path.basename(work[:-1])[:-len("temp")]
        else:
            work = gate + "temp/"
            os.mkdir(work)
        limit = os.environ.get("MAX_FORM_FIELDS")
        with open(work + "config.plist", "w") as f:
            f.write('<?xml version="1.0" encoding="UTF-8"?>\n<plist version="1.0"><dict>'
                    "<key>remote address</key><string>127.0.0.1</string>"
                    "<key>remote port</key><string>%d</string>%s</dict></plist>\n"
                    % (sock.getsockname()[1],
                       "<key>max form fields</key><string>%s</string>" % limit if limit else ""))
        base = {"PATH": "/usr/bin:/bin", "LC_ALL": "C", "SERVER_NAME": "127.0.0.1",
                "SERVER_PORT": "80", "GATEWAY_INTERFACE": "CGI/1.1", "SCRIPT_NAME": script_name,
                "REMOTE_ADDR": "127.0.0.1"}
        empty = os.path.join(tmp, "empty")
        open(empty, "wb").close()
        get = dict(base, REQUEST_METHOD="GET", QUERY_STRING="")
        fixed = {"gate": peak_kib([gate], get, empty)[0],
                 "python": peak_kib([sys.executable, "-c", PYTHON_READER],
                                    dict(get, CONTENT_LENGTH="0"), empty)[0]}
        if have_cgipm:
            fixed["cgipm"] = peak_kib(["perl", "-e", CGIPM_READER], get, empty)[0]
        print("Peak RSS for a %d MiB body (child's own peak, wait4); x = peak / body"
              % (size // MiB))
        print("fixed (empty GET): cgirelay %.1f MiB, Python %.1f MiB%s" % (
            fixed["gate"] / 1024, fixed["python"] / 1024,
            ", CGI.pm %.1f MiB" % (fixed["cgipm"] / 1024) if have_cgipm else ""))
        print()
        print("| Body (%d MiB) | cgirelay MiB | x body | peer | peer MiB | x body |" % (size // MiB))
        print("|---|---|---|---|---|---|")
        kinds = [k for k in os.environ.get("KINDS", "").split(",") if k]
        for name, ctype, body, peer in bodies(size):
            if kinds and not any(k in name for k in kinds):
                continue
            if not kinds and "empty" in name and size > 8 * MiB:
                continue
            path = os.path.join(tmp, "body")
            with open(path, "wb") as f:
                f.write(body)
            body = None
            env = dict(base, REQUEST_METHOD="POST", CONTENT_TYPE=ctype,
                       CONTENT_LENGTH=str(os.path.getsize(path)))
            before = len(received)
            gate_kib, refused = peak_kib([gate], env, path, REFUSED)
            if len(received) != before + (0 if refused else 1):
                raise RuntimeError("the script server got no request for " + name)
            if peer == "python":
                peer_name = "Python"
                peer_kib = peak_kib([sys.executable, "-c", PYTHON_READER], env, path)[0]
            elif have_cgipm:
                peer_name = "CGI.pm"
                peer_kib = peak_kib(["perl", "-e", CGIPM_READER], env, path)[0]
            else:
                peer_name, peer_kib = "CGI.pm (not installed)", None
            n = os.path.getsize(path)
            row = "| %s%s | %.1f | %.2f | %s |" % (
                name, " (refused: too many fields)" if refused else "", gate_kib / 1024,
                gate_kib * 1024 / n, peer_name)
            row += " %.1f | %.2f |" % (peer_kib / 1024, peer_kib * 1024 / n) \
                if peer_kib else " - | - |"
            print(row, flush=True)
    finally:
        sock.close()
        shutil.rmtree(tmp, ignore_errors=True)
        if work:
            shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
