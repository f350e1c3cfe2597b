"""The two long-running applications of the load benchmark, each answering
every request with the same small page, so that the figures measure the
bridge between the web server and the application and not the application:

  python3 peers.py relay   a script server for the gateway (frames, "utf8")
  python3 peers.py fcgi    a FastCGI responder for cgi-fcgi

Each listens on a free port of 127.0.0.1, prints the port, and serves until
it is killed, one thread per connection.
"""

import os
import socket
import struct
import sys
import threading

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "python"))
from cgirelay.server import flatten, skip_frame  # noqa: E402

PAGE = b"<html><body><p>hello from the application</p></body></html>\n"
RESPONSE = b"Content-Type: text/html\r\nContent-Length: %d\r\n\r\n%s" % (len(PAGE), PAGE)
REPLY = flatten("utf8", RESPONSE)


def read_exact(conn, n):
    out = bytearray()
    while len(out) < n:
        chunk = conn.recv(n - len(out))
        if not chunk:
            raise EOFError
        out += chunk
    return bytes(out)


def serve_relay(conn):
    # The request frame's document itself is not looked at.
    if skip_frame(conn) is None:
        raise EOFError
    conn.sendall(REPLY)


# FastCGI record types.
BEGIN_REQUEST, END_REQUEST, PARAMS, STDIN, STDOUT = 1, 3, 4, 5, 6


def fcgi_record(rtype, req_id, content):
    pad = (8 - len(content) % 8) % 8
    return struct.pack(">BBHHBx", 1, rtype, req_id, len(content), pad) + content + b"\0" * pad


def serve_fcgi(conn):
    # Reads records until the empty STDIN record ends the request, answers
    # on STDOUT and ends the request. cgi-fcgi opens one connection per
    # request.
    req_id = 1
    while True:
        version, rtype, req_id, clen, plen = struct.unpack(">BBHHBx", read_exact(conn, 8))
        read_exact(conn, clen + plen)
        if rtype == STDIN and clen == 0:
            break
    conn.sendall(fcgi_record(STDOUT, req_id, RESPONSE) + fcgi_record(STDOUT, req_id, b"")
                 + fcgi_record(END_REQUEST, req_id, struct.pack(">IB3x", 0, 0)))


def run(handler):
    srv = socket.socket()
    srv.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    srv.bind(("127.0.0.1", 0))
    srv.listen(512)
    print(srv.getsockname()[1], flush=True)

    def one(conn):
        try:
            handler(conn)
        except (EOFError, OSError):
            pass
        finally:
            conn.close()

    while True:
        conn, _ = srv.accept()
        threading.Thread(target=one, args=(conn,), daemon=True).start()


if __name__ == "__main__":
    run({"relay": serve_relay, "fcgi": serve_fcgi}[sys.argv[1]])
