"""A script server for the end-to-end and fault tests.

Run as a program (script_server.EchoServer): `python3 echo_server.py` listens on a free port of
127.0.0.1, prints the port on its first output line, and answers every
request in a thread of its own until it is killed. What it does with a
request is chosen by the request's query string, "mode=...":

  echo (default)  a JSON summary of the request document: the plain fields,
                  the cookies, and for each upload its file name, size and
                  SHA-256 as read from the gateway's temporary file
  slow            the echo, after a pause, sent in small pieces with pauses
  die             half of the echo frame, then the whole server process is
                  killed (SIGKILL), as a crash in the middle of a reply
  vanish          a "furl" reply naming a file that has been removed
  file            the echo as a "furl" reply: a file the gateway copies out
                  and deletes
"pad=N" in the query string adds N bytes ("pad") to the summary, for a long
reply.
The summary also carries "files_seen", the temporary paths that existed
while the server handled the request.
"""

import hashlib
import json
import os
import plistlib
import signal
import socket
import sys
import tempfile
import threading
import time
import urllib.parse

# The frame code is the one script servers use (python/cgirelay).
sys.path.insert(0, os.path.join(os.environ.get("CGIRELAY_SOURCE_DIR") or os.path.join(
    os.path.dirname(os.path.abspath(__file__)), "..", ".."), "python"))
from cgirelay.server import flatten, read_frame, unflatten  # noqa: E402

REPLY_DIR = None


def summarise(doc):
    env = doc.get("CGI-env", {})
    out = {"env": env, "cookies": doc.get("HTTP_COOKIE", {}), "fields": {}, "files": {}}
    seen = []
    for key, value in doc.items():
        if key in ("CGI-env", "HTTP_COOKIE"):
            continue
        if key == "body" and isinstance(value, dict) and "filename" not in value:
            # A body of another type, kept in a file (setting "body").
            info = {"content-type": value.get("content-type"), "length": value.get("length")}
            path = value.get("tfilename")
            if path and os.path.exists(path):
                seen.append(path)
                with open(path, "rb") as f:
                    data = f.read()
                info.update(size=len(data), sha256=hashlib.sha256(data).hexdigest())
            out["body"] = info
        elif isinstance(value, dict) and "filename" in value:
            info = {"filename": value.get("filename"), "content-type": value.get("content-type")}
            path = value.get("tfilename")
            if path and os.path.exists(path):
                seen.append(path)
                with open(path, "rb") as f:
                    data = f.read()
                info.update(size=len(data), sha256=hashlib.sha256(data).hexdigest())
            out["files"][key] = info
        elif isinstance(value, bytes):
            out["fields"][key] = value.decode("latin-1")
        else:
            out["fields"][key] = value
    out["files_seen"] = seen
    return out


def handle(conn):
    try:
        raw = read_frame(conn, 64 << 20)
        if raw is None:
            raise EOFError("peer closed before a whole frame arrived")
        desc_type, data = unflatten(raw)
        if desc_type == "fsrf":
            with open(data.rstrip(b"\0").decode(), "rb") as f:
                data = f.read()
        doc = plistlib.loads(data)
        query = urllib.parse.parse_qs(doc.get("CGI-env", {}).get("QUERY_STRING", ""))
        mode = query.get("mode", ["echo"])[0]
        summary = summarise(doc)
        pad = int(query.get("pad", ["0"])[0])
        if pad:
            summary["pad"] = "x" * pad
        body = json.dumps(summary, sort_keys=True).encode()
        reply = b"Content-Type: application/json\r\n\r\n" + body
        if mode == "slow":
            time.sleep(float(query.get("delay", ["1.5"])[0]))
            out = flatten("utf8", reply)
            for i in range(0, len(out), 7):
                conn.sendall(out[i:i + 7])
                time.sleep(0.01)
        elif mode == "die":
            out = flatten("utf8", reply)
            conn.sendall(out[:len(out) // 2])
            time.sleep(0.2)
            os.kill(os.getpid(), signal.SIGKILL)
        elif mode in ("vanish", "file"):
            fd, path = tempfile.mkstemp(dir=REPLY_DIR, prefix="reply")
            os.write(fd, reply)
            os.close(fd)
            os.chmod(path, 0o666)
            if mode == "vanish":
                os.unlink(path)
            conn.sendall(flatten("furl", ("file://" + path).encode()))
        else:
            conn.sendall(flatten("utf8", reply))
    except Exception as e:  # a test peer: report, never hang
        print("echo_server: %r" % (e,), file=sys.stderr, flush=True)
    finally:
        conn.close()


def main():
    global REPLY_DIR
    REPLY_DIR = os.environ.get("ECHO_SERVER_REPLY_DIR") or tempfile.gettempdir()
    srv = socket.socket()
    srv.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    srv.bind(("127.0.0.1", 0))
    srv.listen(512)
    print(srv.getsockname()[1], flush=True)
    while True:
        conn, _ = srv.accept()
        threading.Thread(target=handle, args=(conn,), daemon=True).start()


if __name__ == "__main__":
    main()
