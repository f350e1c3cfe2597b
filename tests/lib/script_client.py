"""Talking to a script server as the gateway does, for the tests of the
Python package: one frame out, one frame back, and what the reply would make
the gateway write."""

import contextlib
import plistlib
import socket
import threading
import time
import urllib.parse

from cgirelay import server
from cgirelay.server import flatten, unflatten


def connect(where, timeout=10):
    """A connection to a loopback port, or to the Unix socket at a path."""
    if isinstance(where, str):
        s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        s.settimeout(timeout)
        try:
            s.connect(where)
        except BaseException:
            s.close()
            raise
        return s
    return socket.create_connection(("127.0.0.1", where), timeout=timeout)


def exchange(port, frame, timeout=10):
    """Sends one frame as the gateway does (to a loopback port, or a Unix
    socket's path); returns (type, data) of the reply, or None when the
    server closed without one."""
    with connect(port, timeout) as s:
        s.sendall(frame)
        reply = server.read_frame(s, deadline=time.monotonic() + timeout)
    return None if reply is None else unflatten(reply)


@contextlib.contextmanager
def serving(srv):
    """srv, a package server (cgirelay.server or cgirelay.wsgi), serving in a
    thread for the with block; shut down and closed when it ends."""
    thread = threading.Thread(target=srv.serve_forever, kwargs={"poll_interval": 0.05}, daemon=True)
    thread.start()
    try:
        yield srv
    finally:
        srv.shutdown()
        srv.server_close()
        thread.join(10)


def document(**keys):
    doc = {"CGI-env": {"REQUEST_METHOD": "GET", "SCRIPT_NAME": "/cgi-bin/relay"}}
    doc.update(keys)
    return flatten("utf8", plistlib.dumps(doc))


def read_reply(desc_type, data):
    """The response bytes a reply makes the gateway write, and the reply
    file's path (None for text); the file is left for the caller."""
    if desc_type == "utf8":
        return data, None
    assert desc_type == "furl", desc_type
    path = urllib.parse.unquote(data.decode()[len("file://"):])
    with open(path, "rb") as f:
        return f.read(), path
