#!/usr/bin/env python3
"""An example script server for cgirelay, in Python 3 with the standard library only.

cgirelay is a CGI program: the web server runs it once per HTTP request, and it
hands the whole request to a long-running program like this one over TCP, then
passes this program's answer back to the web server as the CGI response. Start
from this file to write your own script server.

Connection
    One TCP connection per request: cgirelay connects, sends one frame, and
    reads one frame back. It knows the reply is complete from the frame's
    length field alone, so this server may close the connection or keep it.

Frame (both directions)
    4 bytes   total length of the frame in bytes, big-endian, counting these
              4 bytes too (so: descriptor length + 4)
    n bytes   one descriptor in its flattened form:
                4 bytes  b"dle2"
                4 bytes  zero
                4 bytes  the descriptor type, four characters, e.g. b"utf8"
                4 bytes  data size d, big-endian
                d bytes  the data
                1 byte   a zero pad byte when d is odd

Request descriptor
    "utf8"  the request document, an XML property list (read it with plistlib)
    "fsrf"  when cgirelay has no "remote address" setting: an 80-byte file
            reference, the absolute path of the saved document padded with zero
            bytes. The file exists until the exchange is over.

    The document is a dictionary: "CGI-env" (the CGI environment), "HTTP_COOKIE"
    (cookie name -> value), one key per form field (a string, a list of strings
    for a repeated name, or for an upload a dictionary with "filename",
    "content-type" and "tfilename", the path of the uploaded bytes, readable
    until the reply has been written out), and "xml_rpc" for a text/xml body.

Reply descriptor: the complete CGI response, headers included
    "utf8"  UTF-8 text, written out byte for byte
    "utxt"  UTF-16 text in the gateway machine's byte order
    "ut16"  UTF-16 text, big-endian unless it starts with a byte-order mark
    "TEXT"  Mac OS Roman text, up to its first NUL byte
    "furl"  a file URL (file:///path) as UTF-8 text: cgirelay copies the file
            to its output and deletes it (an empty file is left in place)
    "fsrf"  an 80-byte file reference, handled like "furl"

    A reply file must be readable by cgirelay and in a directory where it may
    delete files.

Usage
    python3 script_server.py [--host 127.0.0.1] [--port 9000] [--port-file F]
                             [--reply-dir DIR]

    The page shows the request. Add reply=file to the query string (for
    example http://127.0.0.1:8080/cgi-bin/cgirelay?reply=file) to get the page
    as a file reply instead of a text reply.
"""

import argparse
import html
import os
import plistlib
import socketserver
import struct
import sys
import tempfile
import urllib.parse

MAX_FRAME = 256 * 1024 * 1024  # refuse requests larger than this
CONNECTION_SECONDS = 60


def flatten(desc_type, data):
    """Returns the frame carrying one descriptor of type desc_type (4 ASCII chars)."""
    body = b"dle2" + b"\0\0\0\0" + desc_type.encode("ascii") + struct.pack(">I", len(data)) + data
    if len(data) % 2:
        body += b"\0"
    return struct.pack(">I", len(body) + 4) + body


def unflatten(frame):
    """Returns (type, data) of a complete frame; raises ValueError if it is not one."""
    if len(frame) < 20 or struct.unpack(">I", frame[:4])[0] != len(frame) or frame[4:8] != b"dle2":
        raise ValueError("not a frame")
    size = struct.unpack(">I", frame[16:20])[0]
    if len(frame) < 20 + size:
        raise ValueError("truncated descriptor")
    return frame[12:16].decode("latin-1"), frame[20:20 + size]


def read_frame(sock):
    """Reads one frame from sock; returns it whole, or None if the peer closed early."""
    data = bytearray()
    while len(data) < 4 or len(data) < struct.unpack(">I", data[:4])[0]:
        if len(data) >= 4 and struct.unpack(">I", data[:4])[0] > MAX_FRAME:
            return None
        chunk = sock.recv(65536)
        if not chunk:
            return None
        data += chunk
    return bytes(data)


def load_request(desc_type, data):
    """Returns the request document (a dict) carried by a request descriptor."""
    if desc_type == "fsrf":
        with open(data.rstrip(b"\0").decode("utf-8"), "rb") as f:
            return plistlib.load(f)
    return plistlib.loads(data)


def render_page(doc):
    """Returns an HTML page (str) showing the request document."""
    esc = lambda v: html.escape(str(v))
    def table(title, rows):
        cells = "".join(f"<tr><th>{esc(k)}</th><td>{v}</td></tr>" for k, v in rows)
        return f"<h2>{esc(title)}</h2><table>{cells or '<tr><td>(none)</td></tr>'}</table>"

    fields, uploads = [], []
    for name, value in doc.items():
        if name in ("CGI-env", "HTTP_COOKIE"):
            continue
        if isinstance(value, dict) and "filename" in value:
            path = value.get("tfilename", "")
            size = os.path.getsize(path) if path and os.path.exists(path) else 0
            uploads.append((name, f"{esc(value['filename'])} ({esc(value.get('content-type', ''))}, "
                                  f"{size} bytes)"))
        elif isinstance(value, list):
            fields.append((name, ", ".join(esc(v) for v in value)))
        elif isinstance(value, bytes):
            fields.append((name, esc(value.hex()) + " (bytes)"))
        else:
            fields.append((name, esc(value)))
    env = doc.get("CGI-env", {})
    cookies = doc.get("HTTP_COOKIE", {})
    return ("<!DOCTYPE html><html><head><meta charset='utf-8'><title>cgirelay request</title>"
            "<style>body{font-family:sans-serif}th{text-align:left;padding-right:1em}</style>"
            "</head><body><h1>Your request reached the script server</h1>"
            + table("Form fields", fields)
            + table("Cookies", [(k, esc(v)) for k, v in cookies.items()])
            + table("Uploaded files", uploads)
            + table("Environment", [(k, esc(v)) for k, v in env.items()])
            + "</body></html>\n")


def wants_file_reply(doc):
    return "reply=file" in doc.get("CGI-env", {}).get("QUERY_STRING", "").split("&")


class Handler(socketserver.BaseRequestHandler):
    def handle(self):
        # The gateway sends its whole frame at once; a connection that stays
        # silent is not a gateway and must not hold a thread for good.
        self.request.settimeout(CONNECTION_SECONDS)
        try:
            frame = read_frame(self.request)
        except OSError:  # includes the time-out
            return
        if frame is None:
            return
        try:
            doc = load_request(*unflatten(frame))
            response = ("Content-Type: text/html; charset=utf-8\r\n\r\n" + render_page(doc)).encode()
        except Exception as e:  # a bad request still gets an answer
            doc = {}
            response = f"Status: 500\r\nContent-Type: text/plain\r\n\r\nbad request: {e}\n".encode()
        if wants_file_reply(doc):
            fd, path = tempfile.mkstemp(prefix="reply", dir=self.server.reply_dir)
            with os.fdopen(fd, "wb") as f:
                f.write(response)
            os.chmod(path, 0o644)  # the gateway may run as another user
            reply = flatten("furl", ("file://" + urllib.parse.quote(path)).encode())
        else:
            reply = flatten("utf8", response)
        self.request.sendall(reply)


class Server(socketserver.ThreadingTCPServer):
    allow_reuse_address = True
    daemon_threads = True


def main():
    p = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    p.add_argument("--host", default="127.0.0.1")
    p.add_argument("--port", type=int, default=9000, help="0 picks a free port")
    p.add_argument("--port-file", help="write the port in use to this file")
    p.add_argument("--reply-dir", default=tempfile.gettempdir(), help="where file replies are made")
    args = p.parse_args()
    with Server((args.host, args.port), Handler) as server:
        server.reply_dir = args.reply_dir
        port = server.server_address[1]
        if args.port_file:
            with open(args.port_file, "w") as f:
                f.write(f"{port}\n")
        print(f"script server listening on {args.host}:{port}", file=sys.stderr, flush=True)
        server.serve_forever()


if __name__ == "__main__":
    main()
