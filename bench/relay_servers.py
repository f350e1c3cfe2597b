"""Loopback peers for bench/relay_bench.sh, each answering at once, one
connection at a time:

    relay_servers.py script PORT_FILE        cgirelay script server: a 30-byte
                                             "utf8" reply
    relay_servers.py furl PORT_FILE FILE     cgirelay script server: a "furl"
                                             reply naming a fresh hard link of
                                             FILE (the gateway deletes the link)
    relay_servers.py fcgi PORT_FILE          minimal FastCGI responder: the same
                                             30-byte response
"""

import os
import socket
import struct
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "python"))
from cgirelay.server import flatten as frame, skip_frame  # noqa: E402

RESPONSE = b"Content-Type: text/plain\r\n\r\nok"  # 30 bytes


def recv_exact(conn, n):
    data = b""
    while len(data) < n:
        chunk = conn.recv(n - len(data))
        if not chunk:
            raise EOFError
        data += chunk
    return data


def serve_script(conn, state):
    if skip_frame(conn) is None:
        raise EOFError
    if state.get("file"):
        state["n"] += 1
        link = f"{state['file']}.{os.getpid()}.{state['n']}"
        os.link(state["file"], link)
        conn.sendall(frame("furl", ("file://" + link).encode()))
    else:
        conn.sendall(state["reply"])


def fcgi_record(rtype, content, request_id=1):
    return struct.pack(">BBHHBB", 1, rtype, request_id, len(content), 0, 0) + content


def serve_fcgi(conn, state):
    # Read records until the empty FCGI_STDIN (type 5) that ends the request.
    while True:
        version, rtype, rid, clen, plen, _ = struct.unpack(">BBHHBB", recv_exact(conn, 8))
        recv_exact(conn, clen + plen)
        if rtype == 5 and clen == 0:
            break
    conn.sendall(fcgi_record(6, RESPONSE, rid) + fcgi_record(6, b"", rid)
                 + fcgi_record(3, struct.pack(">IB3x", 0, 0), rid))


def main():
    mode, port_file = sys.argv[1], sys.argv[2]
    state = {"reply": frame("utf8", RESPONSE), "n": 0,
             "file": sys.argv[3] if mode == "furl" else None}
    handler = serve_fcgi if mode == "fcgi" else serve_script
    srv = socket.socket()
    srv.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    srv.bind(("127.0.0.1", 0))
    srv.listen(64)
    with open(port_file + ".tmp", "w") as f:
        f.write(str(srv.getsockname()[1]))
    os.rename(port_file + ".tmp", port_file)
    while True:
        conn, _ = srv.accept()
        try:
            handler(conn, state)
        except (EOFError, OSError):
            pass
        finally:
            conn.close()


if __name__ == "__main__":
    main()
