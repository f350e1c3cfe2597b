"""Script servers for cgirelay: the wire frame, the request, replies, a server.

cgirelay is a CGI program: the web server runs it once per HTTP request, and
it hands the whole request to a long-running program (a script server) over
TCP, then writes that program's answer back to the web server, byte for byte,
as the CGI response. This module is everything such a program needs:

    from cgirelay.server import Reply, Server

    def hello(request):
        return Reply.text("hello %s\\n" % request.field("name", "world"))

    with Server(hello, port=9000) as server:
        server.serve_forever()

or, for a handler in a module of yours, ``python3 -m cgirelay.server
[--port 9000] mymodule:hello``. Without a handler it answers every request
with a plain-text summary of what arrived, to check a set-up.

The wire format (the frame, the request document, the request descriptors
and the reply types) is written down once, in the project's
docs/frame-and-document.md. This module reads "utf8" requests and "fsrf"
ones, a saved document's path that is opened only inside the folder given as
``work_dir`` (--work-dir). Replies up to ``file_threshold`` bytes go as "utf8",
larger ones as a "furl" file in the reply folder, which the gateway's user
must be able to read and delete from; see Server.
"""

import argparse
import grp
import http
import importlib
import logging
import mimetypes
import os
import plistlib
import shutil
import socket
import socketserver
import stat
import struct
import sys
import tempfile
import time
import urllib.parse

log = logging.getLogger("cgirelay")

# ---------------------------------------------------------------------------
# The frame

_LENGTH = struct.Struct(">I")
_MARKER = b"dle2"
_HEAD = 20  # length field + marker + zero + type + data size
FILE_REF_SIZE = 80  # a file reference: an absolute path padded with zero bytes

# A request frame longer than this is refused before it is read whole: the
# document carries fields but never upload bytes, which travel as files.
DEFAULT_MAX_REQUEST = 256 << 20
# The whole request frame must arrive within this many seconds of the
# connection; the reply must be taken within as long again.
DEFAULT_CONNECTION_SECONDS = 60.0
# Replies longer than this go as a file, so that the gateway streams them in
# constant memory instead of holding one frame of that size.
DEFAULT_FILE_THRESHOLD = 1 << 20


class FrameError(ValueError):
    """Bytes that are not one complete frame."""


def flatten(desc_type, data):
    """Returns the frame carrying one descriptor: desc_type is four ASCII
    characters (str or bytes), data the descriptor's bytes."""
    if isinstance(desc_type, str):
        desc_type = desc_type.encode("ascii")
    if len(desc_type) != 4:
        raise ValueError("a descriptor type has four characters: %r" % desc_type)
    pad = b"\0" if len(data) % 2 else b""
    total = _HEAD + len(data) + len(pad)
    if total > 0xFFFFFFFF:
        raise ValueError("a frame holds less than 4 GiB")
    return b"".join((_LENGTH.pack(total), _MARKER, b"\0\0\0\0", desc_type,
                     _LENGTH.pack(len(data)), data, pad))


def unflatten(frame):
    """Returns (type, data) of one complete frame, type as a str; raises
    FrameError when frame is not exactly one frame."""
    if len(frame) < _HEAD:
        raise FrameError("frame of %d bytes is shorter than its head" % len(frame))
    if _LENGTH.unpack_from(frame)[0] != len(frame):
        raise FrameError("length field %d, frame of %d bytes" % (_LENGTH.unpack_from(frame)[0], len(frame)))
    if frame[4:8] != _MARKER:
        raise FrameError("no descriptor marker")
    size = _LENGTH.unpack_from(frame, 16)[0]
    if _HEAD + size > len(frame):
        raise FrameError("descriptor of %d bytes in a frame of %d" % (size, len(frame)))
    return bytes(frame[12:16]).decode("latin-1"), bytes(frame[_HEAD:_HEAD + size])


def read_frame(sock, limit=DEFAULT_MAX_REQUEST, deadline=None):
    """Reads one frame from sock and returns it whole, or None when the peer
    closes first. Raises FrameError for a frame announced longer than limit
    or shorter than a frame head, TimeoutError when time.monotonic() passes
    deadline first. Memory grows with what arrives, not with what the length
    field announces."""
    data = bytearray()
    need = 4
    while len(data) < need:
        if deadline is not None:
            left = deadline - time.monotonic()
            if left <= 0:
                raise TimeoutError("no whole frame in time")
            sock.settimeout(left)
        chunk = sock.recv(min(need - len(data), 1 << 20))
        if not chunk:
            return None
        data += chunk
        if need == 4 and len(data) >= 4:
            need = _LENGTH.unpack_from(data)[0]
            if need < _HEAD:
                raise FrameError("length field %d" % need)
            if need > limit:
                raise FrameError("frame of %d bytes, more than the limit of %d" % (need, limit))
    return bytes(data)


def file_ref(path):
    """The 80-byte file reference of an absolute path; ValueError when the
    path does not fit."""
    raw = os.fsencode(path)
    if not raw.startswith(b"/") or len(raw) >= FILE_REF_SIZE:
        raise ValueError("no file reference for %r" % path)
    return raw.ljust(FILE_REF_SIZE, b"\0")


def file_url(path):
    """The file URL the gateway reads for a "furl" reply, as bytes."""
    return ("file://" + urllib.parse.quote(os.fsencode(os.path.abspath(path)))).encode("ascii")


# ---------------------------------------------------------------------------
# Files named by the request


class RequestError(ValueError):
    """A request that cannot be read; answered with status 400."""


def open_in_folder(path, folder):
    """Opens path for reading as a regular file that lies directly in folder
    (no link at its last component, no device or FIFO). folder None allows
    any path. Raises RequestError otherwise."""
    if folder is None:
        flags = os.O_RDONLY | os.O_NONBLOCK | os.O_CLOEXEC
        try:
            fd = os.open(path, flags)
        except OSError as e:
            raise RequestError("cannot open %s: %s" % (path, e.strerror)) from None
    else:
        head, name = os.path.split(path)
        if not os.path.isabs(path) or not name or os.path.realpath(head) != os.path.realpath(folder):
            raise RequestError("%s is not in %s" % (path, folder))
        dir_fd = os.open(folder, os.O_RDONLY | os.O_DIRECTORY | os.O_CLOEXEC)
        try:
            fd = os.open(name, os.O_RDONLY | os.O_NOFOLLOW | os.O_NONBLOCK | os.O_CLOEXEC, dir_fd=dir_fd)
        except OSError as e:
            raise RequestError("cannot open %s: %s" % (path, e.strerror)) from None
        finally:
            os.close(dir_fd)
    if not stat.S_ISREG(os.fstat(fd).st_mode):
        os.close(fd)
        raise RequestError("%s is not a regular file" % path)
    os.set_blocking(fd, True)
    return os.fdopen(fd, "rb")


class UploadedFile:
    """One uploaded file: the field name, the name and content type the
    client sent, and the path of the gateway's temporary file holding the
    bytes (readable until the reply has been written out)."""

    def __init__(self, name, filename, content_type, path, work_dir=None):
        self.name, self.filename, self.content_type, self.path = name, filename, content_type, path
        self._work_dir = work_dir

    def open(self):
        """The uploaded bytes as a binary file; an upload without a temporary
        file reads as empty."""
        if not self.path:
            return open(os.devnull, "rb")
        return open_in_folder(self.path, self._work_dir)

    @property
    def size(self):
        return os.stat(self.path).st_size if self.path else 0

    def __repr__(self):
        return "UploadedFile(%r, %r, %r, %r)" % (self.name, self.filename, self.content_type, self.path)


class Body:
    """A request body of a type the gateway does not parse (JSON, a binary
    PUT...), saved by the gateway in a temporary file (setting "body")."""

    def __init__(self, content_type, length, path, work_dir=None):
        self.content_type, self.length, self.path = content_type, length, path
        self._work_dir = work_dir

    def open(self):
        return open_in_folder(self.path, self._work_dir)

    def read(self):
        with self.open() as f:
            return f.read()

    def __repr__(self):
        return "Body(%r, %r, %r)" % (self.content_type, self.length, self.path)


# ---------------------------------------------------------------------------
# The request


class Request:
    """The request document, sorted out.

    env       the CGI variables (dict of str); with the gateway's setting
              "all headers" every HTTP_* header too
    cookies   cookie name -> value (a repeated name keeps its first value)
    fields    field name -> list of values, str (bytes for a value holding a
              control character), for the query string of a GET or the form
              of a POST
    files     field name -> list of UploadedFile
    items     (name, value) for every field and file, in document order
              (values str, bytes or UploadedFile)
    xml       the text/xml body as str, or None
    body      the other body (Body), or None
    overspace bytes by which an upload exceeded the form's AvailableSpace
    document  the document itself
    """

    def __init__(self, document, work_dir=None):
        if not isinstance(document, dict):
            raise RequestError("the request document is not a dictionary")
        self.document = document
        self.work_dir = work_dir
        self.env, self.cookies = {}, {}
        self.fields, self.files, self.items = {}, {}, []
        self.xml = self.body = None
        env = document.get("CGI-env")
        env = next((v for v in env if isinstance(v, dict)), {}) if isinstance(env, list) else env
        if isinstance(env, dict):
            self.env = {k: v for k, v in env.items() if isinstance(v, str)}
            self.overspace = env.get("cgiOverspace", 0) if isinstance(env.get("cgiOverspace"), int) else 0
        else:
            self.overspace = 0
        xml_request = self._is_xml_request(document)
        for name, value in document.items():
            if name == "CGI-env" or name == "HTTP_COOKIE":
                # A form field of one of these names follows the dictionary
                # in an array.
                if isinstance(value, dict):
                    if name == "HTTP_COOKIE":
                        self.cookies = {k: v for k, v in value.items() if isinstance(v, str)}
                    continue
                if isinstance(value, list) and value and isinstance(value[0], dict):
                    if name == "HTTP_COOKIE":
                        self.cookies = dict(value[0])
                    value = value[1:]
            elif xml_request and name in ("xml_rpc", "command"):
                if name == "xml_rpc" and isinstance(value, str):
                    self.xml = value
                continue
            elif name == "body" and self._is_body(value):
                self.body = Body(value.get("content-type", ""), value.get("length", 0),
                                 value["tfilename"], work_dir)
                continue
            for v in value if isinstance(value, list) else [value]:
                self._add(name, v)

    @staticmethod
    def _is_xml_request(document):
        env = document.get("CGI-env")
        ctype = env.get("CONTENT_TYPE") if isinstance(env, dict) else None
        if ctype is not None:
            return ctype.split(";")[0].strip().lower() == "text/xml" and "xml_rpc" in document
        return document.get("command") == "xml" and isinstance(document.get("xml_rpc"), str)

    @staticmethod
    def _is_body(value):
        # An upload's dictionary always has "filename"; the body's never.
        return isinstance(value, dict) and "filename" not in value and isinstance(value.get("tfilename"), str)

    def _add(self, name, value):
        if isinstance(value, dict):
            if "filename" not in value:
                return
            value = UploadedFile(name, value.get("filename", ""), value.get("content-type", ""),
                                 value.get("tfilename", ""), self.work_dir)
            self.files.setdefault(name, []).append(value)
        elif isinstance(value, (str, bytes)):
            self.fields.setdefault(name, []).append(value)
        else:
            value = str(value)
            self.fields.setdefault(name, []).append(value)
        self.items.append((name, value))

    def field(self, name, default=None):
        """The first value of a field, or default."""
        values = self.fields.get(name)
        return values[0] if values else default

    def file(self, name):
        """The first file uploaded under name, or None."""
        files = self.files.get(name)
        return files[0] if files else None

    def header(self, name, default=None):
        """A request header by its HTTP name ("User-Agent"), from the HTTP_*
        variables the gateway passes."""
        return self.env.get("HTTP_" + name.upper().replace("-", "_"), default)

    @property
    def method(self):
        return self.env.get("REQUEST_METHOD", "GET")

    @property
    def query_string(self):
        return self.env.get("QUERY_STRING", "")

    @property
    def path_info(self):
        return self.env.get("PATH_INFO", "")

    @property
    def upload_paths(self):
        return [f.path for files in self.files.values() for f in files if f.path]


def load_request(desc_type, data, work_dir=None):
    """The Request carried by a request descriptor. An "fsrf" document is
    read only from inside work_dir, and never when it is None."""
    if desc_type == "fsrf":
        if work_dir is None:
            raise RequestError("a request by file reference, and no folder to read it from")
        path = os.fsdecode(data[:FILE_REF_SIZE].rstrip(b"\0"))
        with open_in_folder(path, work_dir) as f:
            data = f.read()
    elif desc_type != "utf8":
        raise RequestError("request descriptor of type %r" % desc_type)
    try:
        document = plistlib.loads(data, fmt=plistlib.FMT_XML)
    except Exception as e:  # plistlib raises several kinds for bad XML
        raise RequestError("the request document does not read: %s" % e) from None
    return Request(document, work_dir)


# ---------------------------------------------------------------------------
# Replies


def _check_header(name, value):
    if not name or any(c in name for c in " \t\r\n:\0") or any(c in value for c in "\r\n\0"):
        raise ValueError("header %r: %r cannot go into a response" % (name, value))


def status_line(status):
    """"Status: 404 Not Found" for 404; a str is taken as given ("404 Gone")."""
    if isinstance(status, int):
        try:
            status = "%d %s" % (status, http.HTTPStatus(status).phrase)
        except ValueError:
            status = "%d" % status
    _check_header("Status", status)
    return "Status: %s\r\n" % status


class Reply:
    """One CGI response: a status, header lines and a body.

    body is bytes, an iterable of bytes, or None with path naming a file whose
    content is the body (copied when the reply is sent; the file is kept).
    file_reply=True sends it as a file reply whatever its size."""

    def __init__(self, body=b"", status=200, headers=(), content_type=None, path=None, file_reply=False,
                 close=None):
        self.status = status
        self.headers = list(headers)
        if content_type is not None:
            self.headers.insert(0, ("Content-Type", content_type))
        self.body, self.path, self.file_reply, self._close = body, path, file_reply, close

    @classmethod
    def text(cls, text, status=200, content_type="text/plain; charset=utf-8", headers=()):
        return cls(text.encode("utf-8"), status, headers, content_type)

    @classmethod
    def html(cls, text, status=200, headers=()):
        return cls.text(text, status, "text/html; charset=utf-8", headers)

    @classmethod
    def data(cls, data, content_type="application/octet-stream", status=200, headers=()):
        return cls(bytes(data), status, headers, content_type)

    @classmethod
    def file(cls, path, content_type=None, status=200, headers=()):
        """The content of a file of yours; it is copied, not moved."""
        if content_type is None:
            content_type = mimetypes.guess_type(path)[0] or "application/octet-stream"
        return cls(None, status, headers, content_type, path=path)

    @classmethod
    def redirect(cls, location, status=303, headers=()):
        return cls(b"", status, [("Location", location)] + list(headers))

    def head(self):
        """The header block: Status line, headers, empty line."""
        lines = [status_line(self.status)]
        for name, value in self.headers:
            _check_header(name, value)
            lines.append("%s: %s\r\n" % (name, value))
        lines.append("\r\n")
        return "".join(lines).encode("latin-1")

    def close(self):
        if self._close:
            self._close()


class ReplyBuffer:
    """Gathers a response in memory and moves it to a file in reply_dir once
    it is longer than threshold (or at once with to_file). frame() gives what
    to send; discard() removes a reply file that was never sent."""

    def __init__(self, reply_dir, threshold=DEFAULT_FILE_THRESHOLD):
        self.reply_dir, self.threshold = reply_dir, threshold
        self._parts, self._size, self._file, self.path = [], 0, None, None

    def to_file(self):
        if self._file is None:
            fd, self.path = tempfile.mkstemp(prefix="reply-", dir=self.reply_dir)
            # Readable by all: the folder's mode decides who gets in (the
            # gateway's user through the folder's group, no other account).
            os.fchmod(fd, 0o644)
            self._file = os.fdopen(fd, "wb")
            for part in self._parts:
                self._file.write(part)
            self._parts = []

    def write(self, data):
        if not data:
            return
        self._size += len(data)
        if self._file is None and self._size > self.threshold:
            self.to_file()
        if self._file is not None:
            self._file.write(data)
        else:
            self._parts.append(bytes(data))

    def copy_from(self, f):
        """Appends the rest of the open binary file f."""
        try:
            left = os.fstat(f.fileno()).st_size - f.tell()
        except (OSError, AttributeError, ValueError):
            left = None
        if left is not None and left > 0 and self._size + left > self.threshold:
            self.to_file()
            self._file.flush()
            offset = f.tell()
            while left > 0:
                n = os.sendfile(self._file.fileno(), f.fileno(), offset, min(left, 1 << 24))
                if n == 0:
                    break
                offset, left, self._size = offset + n, left - n, self._size + n
            f.seek(offset)
            self._file.seek(0, os.SEEK_END)
            return
        while True:
            chunk = f.read(1 << 20)
            if not chunk:
                return
            self.write(chunk)

    def frame(self):
        if self._file is None:
            return flatten("utf8", b"".join(self._parts))
        self._file.close()
        return flatten("furl", file_url(self.path))

    def discard(self):
        if self._file is not None:
            self._file.close()
        if self.path:
            try:
                os.unlink(self.path)
            except FileNotFoundError:
                pass
            self.path = None


def render(reply, out):
    """Writes reply into the ReplyBuffer out."""
    if reply.file_reply:
        out.to_file()
    out.write(reply.head())
    if reply.path is not None:
        with open(reply.path, "rb") as f:
            out.copy_from(f)
    elif isinstance(reply.body, (bytes, bytearray, memoryview)):
        out.write(reply.body)
    elif reply.body is not None:
        for chunk in reply.body:
            out.write(chunk)


def error_reply(status, message):
    return Reply.text(message.rstrip("\n") + "\n", status)


def summary(request):
    """A plain-text page listing what a request carried."""
    lines = ["%s %s" % (request.method, request.env.get("SCRIPT_NAME", "") + request.path_info)]
    if request.query_string:
        lines.append("query: " + request.query_string)
    for name, value in request.items:
        if isinstance(value, UploadedFile):
            lines.append("file %s: %s (%s, %d bytes)" % (name, value.filename, value.content_type or "?",
                                                         value.size if value.path else 0))
        else:
            lines.append("field %s: %r" % (name, value))
    for name, value in request.cookies.items():
        lines.append("cookie %s: %r" % (name, value))
    if request.xml is not None:
        lines.append("xml body: %d characters" % len(request.xml))
    if request.body is not None:
        lines.append("body: %s, %s bytes" % (request.body.content_type, request.body.length))
    for name in sorted(request.env):
        lines.append("env %s=%s" % (name, request.env[name]))
    return Reply.text("\n".join(lines) + "\n")


# ---------------------------------------------------------------------------
# The server


def private_folder(group=None):
    """A new folder for reply files that only this user (and, with group,
    that group's members: the gateway's user) may enter. Files made in it
    take the folder's group."""
    path = tempfile.mkdtemp(prefix="cgirelay-replies-")  # mode 0700
    if group is not None:
        gid = group if isinstance(group, int) else grp.getgrnam(group).gr_gid
        os.chown(path, -1, gid)
        os.chmod(path, 0o2770)
    return path


class _Connection(socketserver.BaseRequestHandler):
    def handle(self):
        self.server.handle_connection(self.request, self.client_address)


class Server(socketserver.ThreadingMixIn, socketserver.TCPServer):
    """A threaded script server: one thread per connection.

    handler     called with a Request, returns a Reply. An exception gives a
                500 reply (and a traceback in the log).
    reply_dir   the folder for file replies. The gateway's user must be able
                to read and delete files there, other accounts must not get
                in (e.g. mode 2770, group of the web server). None makes a
                private folder of our own (removed at close): mode 0700, or
                2770 with reply_group, a group the gateway's user is in.
    work_dir    the gateway's work directory: "fsrf" requests are read only
                from there (refused when None), and, when it is given, upload
                files and other bodies too.
    max_request the longest request frame taken (bytes).
    connection_seconds  time limit for the request frame to arrive, and
                again for the reply to be taken.
    file_threshold  longer replies go as a file.
    reuse_port  SO_REUSEPORT, so that several processes share the port.
    """

    daemon_threads = True
    allow_reuse_address = True
    request_queue_size = 128

    def __init__(self, handler, host="127.0.0.1", port=9000, *, reply_dir=None, reply_group=None,
                 work_dir=None, max_request=DEFAULT_MAX_REQUEST,
                 connection_seconds=DEFAULT_CONNECTION_SECONDS, file_threshold=DEFAULT_FILE_THRESHOLD,
                 reuse_port=False):
        self.handler = handler
        self.work_dir = work_dir
        self.max_request, self.connection_seconds = max_request, connection_seconds
        self.file_threshold = file_threshold
        self.reuse_port = reuse_port
        self._own_reply_dir = reply_dir is None
        self.reply_dir = private_folder(reply_group) if reply_dir is None else reply_dir
        if not self._own_reply_dir:
            os.makedirs(reply_dir, mode=0o700, exist_ok=True)
            mode = os.stat(reply_dir).st_mode
            if mode & 0o007:
                log.warning("reply folder %s is open to other accounts (mode %o): they can read "
                            "replies; make it 2770 with the web server's group", reply_dir, mode & 0o7777)
        try:
            super().__init__((host, port), _Connection)
        except BaseException:
            self._remove_reply_dir()
            raise

    def server_bind(self):
        if self.reuse_port:
            self.socket.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEPORT, 1)
        super().server_bind()

    @property
    def port(self):
        return self.server_address[1]

    def server_close(self):
        super().server_close()
        self._remove_reply_dir()

    def _remove_reply_dir(self):
        if self._own_reply_dir:
            shutil.rmtree(self.reply_dir, ignore_errors=True)
            self._own_reply_dir = False

    def handle_connection(self, conn, address):
        deadline = time.monotonic() + self.connection_seconds
        try:
            frame = read_frame(conn, self.max_request, deadline)
        except (OSError, FrameError) as e:  # the time-out included
            log.warning("%s: request not read: %s", address[0], e)
            return
        if frame is None:
            return
        try:
            desc_type, data = unflatten(frame)
        except FrameError as e:
            log.warning("%s: %s", address[0], e)
            return
        del frame
        out = self.respond(desc_type, data)
        try:
            conn.settimeout(self.connection_seconds)
            conn.sendall(out.frame())
        except OSError as e:
            log.warning("%s: reply not sent: %s", address[0], e)
            out.discard()

    def respond(self, desc_type, data):
        """The ReplyBuffer answering one request descriptor."""
        try:
            request = load_request(desc_type, data, self.work_dir)
        except RequestError as e:
            # The details (paths of this machine) go to the log only.
            log.warning("bad request: %s", e)
            return self._render(error_reply(400, "bad request"))
        reply = None
        try:
            reply = self.handler(request)
            return self._render(reply)
        except Exception:
            log.exception("handler failed for %s %s", request.method, request.env.get("REQUEST_URI") or
                          request.env.get("SCRIPT_NAME", "") + request.path_info)
            return self._render(error_reply(500, "internal server error"))
        finally:
            if reply is not None:
                try:
                    reply.close()
                except Exception:
                    log.exception("closing the reply failed")

    def _render(self, reply):
        out = ReplyBuffer(self.reply_dir, self.file_threshold)
        try:
            render(reply, out)
        except BaseException:
            out.discard()
            raise
        return out


# ---------------------------------------------------------------------------
# Command line


def add_server_arguments(parser):
    """The options of python3 -m cgirelay.server, shared with cgirelay.wsgi."""
    parser.add_argument("--host", default="127.0.0.1", help="address to listen on (127.0.0.1)")
    parser.add_argument("--port", type=int, default=9000, help="port to listen on (9000; 0 picks a free one)")
    parser.add_argument("--port-file", help="write the port in use to this file once listening")
    parser.add_argument("--reply-dir", help="folder for file replies: readable and deletable by the "
                        "gateway's user, closed to other accounts (default: a new private folder)")
    parser.add_argument("--reply-group", help="with the default reply folder: give it this group "
                        "(the web server's) and mode 2770, so the gateway's user can read and delete")
    parser.add_argument("--work-dir", help="the gateway's work directory: requests by file reference "
                        "are read only from there (refused without it), and so are upload files")
    parser.add_argument("--max-request", type=int, default=DEFAULT_MAX_REQUEST,
                        help="longest request frame in bytes (%d)" % DEFAULT_MAX_REQUEST)
    parser.add_argument("--timeout", type=float, default=DEFAULT_CONNECTION_SECONDS,
                        help="seconds for a request to arrive, and for its reply to be taken (%g)"
                        % DEFAULT_CONNECTION_SECONDS)
    parser.add_argument("--file-threshold", type=int, default=DEFAULT_FILE_THRESHOLD,
                        help="replies longer than this many bytes go as a file (%d)" % DEFAULT_FILE_THRESHOLD)
    parser.add_argument("--log-level", default="INFO", help="DEBUG, INFO, WARNING (INFO)")


def server_options(args):
    """Server keyword arguments from the parsed options."""
    return dict(reply_dir=args.reply_dir, reply_group=args.reply_group, work_dir=args.work_dir,
                max_request=args.max_request, connection_seconds=args.timeout,
                file_threshold=args.file_threshold)


def load_object(spec):
    """The object named "module:name" (name may be dotted), with the current
    folder on the module path."""
    module, _, name = spec.partition(":")
    if not module or not name:
        raise SystemExit("expected module:name, got %r" % spec)
    if os.getcwd() not in sys.path:
        sys.path.insert(0, os.getcwd())
    obj = importlib.import_module(module)
    for part in name.split("."):
        obj = getattr(obj, part)
    return obj


def write_port_file(path, port):
    tmp = path + ".tmp"
    with open(tmp, "w") as f:
        f.write("%d\n" % port)
    os.replace(tmp, path)


def _stop_on_sigterm():
    import signal
    # Unwind through serve_forever so that the private reply folder goes.
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(0))


def serve(server, host, port_file=None, what="script server"):
    """Runs server until SIGTERM or Ctrl-C."""
    _stop_on_sigterm()
    with server:
        if port_file:
            write_port_file(port_file, server.port)
        log.info("%s listening on %s:%d, replies in %s", what, host, server.port, server.reply_dir)
        try:
            server.serve_forever()
        except KeyboardInterrupt:
            pass


def main(argv=None, handler=None, description=None):
    """python3 -m cgirelay.server [options] [module:handler]; a program of
    yours may call main(handler=...) to get the same options."""
    p = argparse.ArgumentParser(prog="python3 -m cgirelay.server",
                                description=description or "A script server for the cgirelay gateway.")
    add_server_arguments(p)
    if handler is None:
        p.add_argument("handler", nargs="?", help="module:function taking a Request and returning a "
                       "Reply (default: a page showing the request)")
    args = p.parse_args(argv)
    logging.basicConfig(level=args.log_level.upper(), format="%(asctime)s %(name)s: %(message)s")
    if handler is None:
        handler = load_object(args.handler) if args.handler else summary
    server = Server(handler, args.host, args.port, **server_options(args))
    serve(server, args.host, args.port_file)


if __name__ == "__main__":
    main()
