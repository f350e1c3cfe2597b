"""The wire frame between the gateway and a script server, for test peers.

A frame is a 4-byte big-endian total length (counting itself) followed by a
flattened descriptor: "dle2", four zero bytes, the four-character type, the
big-endian data size n, the n data bytes, and a zero pad byte when n is odd.
"""

import socket
import struct


def flatten(desc_type: bytes, data: bytes) -> bytes:
    pad = b"\0" if len(data) % 2 else b""
    return b"dle2" + b"\0" * 4 + desc_type + struct.pack(">I", len(data)) + data + pad


def frame(desc_type: bytes, data: bytes) -> bytes:
    body = flatten(desc_type, data)
    return struct.pack(">I", len(body) + 4) + body


def read_frame(conn: socket.socket, limit: int = 64 << 20):
    """Reads one frame; returns (type, data). Raises EOFError when the peer
    closes before a whole frame arrived, ValueError when it is malformed."""
    head = _read_exact(conn, 4)
    total = struct.unpack(">I", head)[0]
    if total < 20 or total > limit:
        raise ValueError("frame length %d" % total)
    body = _read_exact(conn, total - 4)
    if body[:4] != b"dle2":
        raise ValueError("bad marker")
    desc_type = body[8:12]
    n = struct.unpack(">I", body[12:16])[0]
    if 16 + n > len(body):
        raise ValueError("descriptor longer than its frame")
    return desc_type, body[16:16 + n]


def _read_exact(conn, n):
    out = bytearray()
    while len(out) < n:
        chunk = conn.recv(n - len(out))
        if not chunk:
            raise EOFError("peer closed after %d of %d bytes" % (len(out), n))
        out += chunk
    return bytes(out)
