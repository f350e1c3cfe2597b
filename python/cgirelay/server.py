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
must be able to read and delete from; see Server. Where the gateway offers a
streamed reply (its setting "streaming"), Reply.stream sends a body piece by
piece as it is made.
"""

import argparse
import binascii
import contextlib
import datetime
import errno
import functools
import grp
import http
import importlib
import ipaddress
import logging
import mimetypes
import os
import plistlib
import pwd
import re
import select
import shutil
import socket
import stat
import struct
import sys
import tempfile
import threading
import time
import urllib.parse
import xml.parsers.expat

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
    return b"".join((frame_head(desc_type, len(data)), data, pad))


def frame_head(desc_type, size):
    """Returns the first bytes of the frame carrying size bytes of data of
    type desc_type, for a sender that writes the data (and the one zero byte
    padding an odd size) after it in pieces."""
    if isinstance(desc_type, str):
        desc_type = desc_type.encode("ascii")
    if len(desc_type) != 4:
        raise ValueError("a descriptor type has four characters: %r" % desc_type)
    total = _HEAD + size + size % 2
    if size < 0 or total > 0xFFFFFFFF:
        raise ValueError("a frame holds less than 4 GiB")
    return b"".join((_LENGTH.pack(total), _MARKER, b"\0\0\0\0", desc_type, _LENGTH.pack(size)))


def unflatten(frame):
    """Returns (type, data) of one complete frame, type as a str; raises
    FrameError when frame is not exactly one frame."""
    desc_type, data = _descriptor(frame)
    return desc_type, bytes(data)


def _descriptor(frame):
    """unflatten's work: the data as a memoryview of frame (no copy)."""
    if len(frame) < _HEAD:
        raise FrameError("frame of %d bytes is shorter than its head" % len(frame))
    if _LENGTH.unpack_from(frame)[0] != len(frame):
        raise FrameError("length field %d, frame of %d bytes" % (_LENGTH.unpack_from(frame)[0], len(frame)))
    if frame[4:8] != _MARKER:
        raise FrameError("no descriptor marker")
    size = _LENGTH.unpack_from(frame, 16)[0]
    if _HEAD + size > len(frame):
        raise FrameError("descriptor of %d bytes in a frame of %d" % (size, len(frame)))
    return bytes(frame[12:16]).decode("latin-1"), memoryview(frame)[_HEAD:_HEAD + size]


def read_frame(sock, limit=DEFAULT_MAX_REQUEST, deadline=None):
    """Reads one frame from sock and returns it whole, or None when the peer
    closes first. Raises FrameError for a frame announced longer than limit
    or shorter than a frame head, TimeoutError when time.monotonic() passes
    deadline first. Memory grows with what arrives, not with what the length
    field announces."""
    frame = _receive(sock, limit, deadline)
    return None if frame is None else bytes(frame)


def skip_frame(sock, limit=DEFAULT_MAX_REQUEST, deadline=None):
    """Reads one frame from sock without keeping it and returns its length,
    or None when the peer closes before the length field. Memory stays
    constant whatever the length; limit and deadline are read_frame's.
    Raises EOFError when the peer closes inside the frame."""
    length = [None]

    def skip(n):
        length[0] = n
        raise _Skip()
    try:
        head = _receive(sock, limit, deadline, on_length=skip)
    except _Skip:
        pass
    else:
        return None if head is None else len(head)
    left = length[0] - 4
    while left > 0:
        if deadline is not None:
            wait = deadline - time.monotonic()
            if wait <= 0:
                raise TimeoutError("no whole frame in time")
            sock.settimeout(wait)
        chunk = sock.recv(min(left, 1 << 20))
        if not chunk:
            raise EOFError("peer closed %d bytes before the end of the frame" % left)
        left -= len(chunk)
    return length[0]


class _Skip(Exception):
    """skip_frame's way out of _receive once the length is known."""


def _receive(sock, limit, deadline, on_length=None):
    """read_frame's work, giving the frame as a bytearray (no copy).
    on_length(n), when given, is called once the announced length n has
    passed the limit check and before any more is read; it may raise to
    refuse the frame."""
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
            if on_length is not None:
                on_length(need)
    return data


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
    stream_allowed  the gateway takes a streamed reply (Reply.stream)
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
            self.stream_allowed = env.get("reply-stream") == REPLY_STREAM_FORM
        else:
            self.overspace = 0
            self.stream_allowed = False
        xml_request = self._is_xml_request(self.env, document)
        for name, value in document.items():
            if name == "CGI-env" or name == "HTTP_COOKIE":
                # A form field of one of these names follows the dictionary
                # in an array. A gateway that left the key free (no cookies
                # sent, as on a cross-site POST) may have given it to an
                # upload's dictionary: that is a field, never the cookies.
                if isinstance(value, dict) and not self._is_upload(value):
                    if name == "HTTP_COOKIE":
                        self.cookies = {k: v for k, v in value.items() if isinstance(v, str)}
                    continue
                if isinstance(value, list) and value and isinstance(value[0], dict) \
                        and not self._is_upload(value[0]):
                    if name == "HTTP_COOKIE":
                        self.cookies = {k: v for k, v in value[0].items() if isinstance(v, str)}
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
    def _is_xml_request(env, document):
        # Only the content type the web server passed says that the body was
        # XML: "xml_rpc" and "command" alone can be fields of any form or
        # link.
        ctype = env.get("CONTENT_TYPE", "")
        return ctype.split(";")[0].strip().lower() == "text/xml" and "xml_rpc" in document

    @staticmethod
    def _is_upload(value):
        # An upload's dictionary: "filename", and nothing but its own keys.
        return "filename" in value and set(value) <= {"filename", "content-type", "tfilename"}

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


# Documents nested deeper than this are refused: the gateway's are three
# levels deep (the document, the values of a repeated field, an upload's
# dictionary), and a handler that walks a document recursively must not run
# out of stack on one.
MAX_DEPTH = 32
# The objects read from a document may cost this many times its text, plus
# OBJECT_SLACK bytes; a document past that is refused. The gateway's documents
# cost at most about 4 times their text; empty elements (<dict/>, <array/>)
# cost up to 15 times, so a small frame could otherwise ask for much memory.
OBJECT_FACTOR = 6
OBJECT_SLACK = 64 << 10
# The objects of a document take their bytes in flight in steps of this size.
_GROW_STEP = 64 << 10


class Busy(Exception):
    """The server holds as many request bytes as it may; answered with 503."""


_DATE = re.compile(r"(?P<year>\d\d\d\d)(?:-(?P<month>\d\d)(?:-(?P<day>\d\d)(?:T(?P<hour>\d\d)"
                   r"(?::(?P<minute>\d\d)(?::(?P<second>\d\d))?)?)?)?)?Z")


class _DocumentReader:
    """An XML property-list reader giving the values plistlib gives, with two
    bounds: how deep the document nests, and what its objects cost in memory
    (each object's size and its entry in its container). Built on expat
    directly: the document is read once per request, and plistlib's reader
    takes half again as long."""

    _LIST, _DICT = 56, 64  # an empty list, an empty dictionary
    _SLOT, _ENTRY = 8, 40  # a list's reference to an item; a dictionary entry's share of its table

    def __init__(self, allowed, grow=None):
        self.stack, self.key, self.root, self.text = [], None, None, []
        self.cost, self._allowed, self._grow, self._granted = 0, allowed, grow, 0

    def read(self, data):
        parser = xml.parsers.expat.ParserCreate()
        parser.buffer_text = True
        parser.StartElementHandler = self._start
        parser.EndElementHandler = self._end
        parser.CharacterDataHandler = self.text.append
        parser.EntityDeclHandler = self._entity
        parser.Parse(data, True)
        return self.root

    @staticmethod
    def _entity(*_):
        # As plistlib: entity declarations are how XML documents grow without bound.
        raise RequestError("XML entity declarations are not supported in property lists")

    def _spend(self, n):
        self.cost += n
        if self.cost > self._allowed:
            raise RequestError("the document's objects take more than %d bytes" % self._allowed)
        # The budget is asked in steps, not for every object.
        while self._grow is not None and self.cost > self._granted:
            self._grow(_GROW_STEP)
            self._granted += _GROW_STEP

    def _add(self, value, size):
        stack = self.stack
        if self.key is not None:
            self._spend(size + self._ENTRY)
            if not stack or type(stack[-1]) is not dict:
                raise ValueError("a value after a key outside a dictionary")
            stack[-1][self.key] = value
            self.key = None
        elif not stack:
            self._spend(size)
            self.root = value
        else:
            self._spend(size + self._SLOT)
            if type(stack[-1]) is not list:
                raise ValueError("a value without a key in a dictionary")
            stack[-1].append(value)

    def _start(self, name, attrs):
        self.text.clear()
        if name == "dict" or name == "array":
            if len(self.stack) >= MAX_DEPTH:
                raise RequestError("the document nests deeper than %d levels" % MAX_DEPTH)
            value = {} if name == "dict" else []
            self._add(value, self._DICT if name == "dict" else self._LIST)
            self.stack.append(value)

    def _end(self, name):
        # The checks and their quirks are plistlib's (an empty key counts as
        # none pending when another key or the dictionary's end comes).
        if name == "string":
            value = "".join(self.text)
            self._add(value, sys.getsizeof(value))
        elif name == "key":
            if self.key or not self.stack or type(self.stack[-1]) is not dict:
                raise ValueError("unexpected key")
            self.key = "".join(self.text)
            self._spend(sys.getsizeof(self.key))
        elif name == "dict":
            if self.key:
                raise ValueError("missing value for key %r" % self.key)
            self.stack.pop()
        elif name == "array":
            self.stack.pop()
        elif name == "integer":
            raw = "".join(self.text)
            value = int(raw, 16) if raw[:2] in ("0x", "0X") else int(raw)
            self._add(value, sys.getsizeof(value))
        elif name == "true" or name == "false":
            self._add(name == "true", 0)
        elif name == "data":
            value = binascii.a2b_base64("".join(self.text).encode("utf-8"))
            self._add(value, sys.getsizeof(value))
        elif name == "real":
            self._add(float("".join(self.text)), 24)
        elif name == "date":
            fields = _DATE.match("".join(self.text)).groupdict()
            parts = []
            for unit in ("year", "month", "day", "hour", "minute", "second"):
                if fields[unit] is None:
                    break
                parts.append(int(fields[unit]))
            self._add(datetime.datetime(*parts), 48)


def read_document(data, grow=None):
    """The object of an XML property list (bytes or any bytes-like object).
    Raises RequestError when it does not read: bad XML, nested deeper than
    MAX_DEPTH, or objects costing more than OBJECT_FACTOR times the text.
    grow(n), when given, is called as the objects take each further n bytes
    (it may raise Busy)."""
    reader = _DocumentReader(OBJECT_FACTOR * len(data) + OBJECT_SLACK, grow)
    try:
        return reader.read(data)
    except (RequestError, Busy):
        raise
    except Exception as e:  # plistlib and expat raise several kinds, RecursionError among them
        raise RequestError("the request document does not read: %s" % e) from None


def read_saved_document(path, work_dir, limit=DEFAULT_MAX_REQUEST, reserve=None):
    """The text of a document saved by the gateway ("fsrf"): opened only
    inside work_dir, at most limit bytes. reserve(n), when given, is called
    with the size before it is read (it may raise Busy)."""
    if work_dir is None:
        raise RequestError("a request by file reference, and no folder to read it from")
    with open_in_folder(path, work_dir) as f:
        size = os.fstat(f.fileno()).st_size
        if size > limit:
            raise RequestError("%s has %d bytes, more than the limit of %d" % (path, size, limit))
        if reserve is not None:
            reserve(size)
        data = f.read(limit + 1)
    if len(data) > limit:  # it grew while being read
        raise RequestError("%s has more than the limit of %d bytes" % (path, limit))
    return data


def load_request(desc_type, data, work_dir=None, limit=DEFAULT_MAX_REQUEST):
    """The Request carried by a request descriptor. An "fsrf" document is
    read only from inside work_dir, and never when it is None; it is refused
    when longer than limit, as a "utf8" frame is."""
    if desc_type == "fsrf":
        data = read_saved_document(os.fsdecode(bytes(data[:FILE_REF_SIZE]).rstrip(b"\0")), work_dir, limit)
    elif desc_type != "utf8":
        raise RequestError("request descriptor of type %r" % desc_type)
    return Request(read_document(data), work_dir)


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
    file_reply=True sends it as a file reply whatever its size; streamed=True
    sends an iterable body piece by piece where the gateway allows it (see
    Reply.stream). close, when given, is called once the reply is done with,
    sent or not."""

    def __init__(self, body=b"", status=200, headers=(), content_type=None, path=None, file_reply=False,
                 close=None, streamed=False):
        self.status = status
        self.headers = list(headers)
        if content_type is not None:
            self.headers.insert(0, ("Content-Type", content_type))
        self.body, self.path, self.file_reply, self._close = body, path, file_reply, close
        self.streamed = streamed

    @classmethod
    def stream(cls, pieces, status=200, content_type=None, headers=()):
        """A reply whose body is sent piece by piece as the iterable pieces
        (of bytes) yields them: server-sent events, long polling, progress,
        a large generated download. When the request does not allow a
        streamed reply (request.stream_allowed: the gateway's setting
        "streaming" is off) the pieces are gathered and sent whole. If the
        client goes away, pieces.close() is called (a generator stops at its
        yield); it is called at the end in any case."""
        return cls(pieces, status, headers, content_type, close=getattr(pieces, "close", None),
                   streamed=True)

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
            fd, self.path = tempfile.mkstemp(prefix=REPLY_PREFIX, dir=self.reply_dir)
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


# ---------------------------------------------------------------------------
# Streamed replies

STREAM_TYPE = "strm"
# The value of "reply-stream" in "CGI-env": the form of streamed reply the
# gateway takes, the one written here.
REPLY_STREAM_FORM = 1
END_CHUNK = b"\0\0\0\0"
_CHUNK_MAX = 1 << 30  # a longer piece goes as several chunks


def stream_chunks(data):
    """The chunks carrying data in a streamed reply's body: a 4-byte
    big-endian length, then the bytes. Empty data gives none, since a chunk
    of length 0 is the end."""
    view = data if isinstance(data, memoryview) else memoryview(data).cast("B")
    for at in range(0, len(view), _CHUNK_MAX):
        piece = view[at:at + _CHUNK_MAX]
        yield _LENGTH.pack(len(piece)), piece


class StreamedReply:
    """A reply sent as it is made: the header block in a "strm" frame, each
    piece of the body as a chunk as soon as the body yields it, then the end
    chunk. The header block is made at once, so that a bad header is still
    refused with a 500; after that, a body that fails (or a gateway that
    goes away) ends the stream without its end chunk, which the gateway
    reports as a cut. A server that is stopping cuts its streams too, at
    their next piece. The reply is closed (its generator too) when the
    stream ends, however it ends."""

    def __init__(self, reply, stopping):
        self._head = flatten(STREAM_TYPE, reply.head())
        self.reply = reply
        self.stopping = stopping

    def send(self, conn):
        """Sends the stream over conn; OSError when the gateway went away
        (the body is closed all the same)."""
        try:
            conn.sendall(self._head)
            body = self.reply.body
            pieces = iter([body] if isinstance(body, (bytes, bytearray, memoryview)) else body)
            while True:
                try:
                    piece = memoryview(next(pieces)).cast("B")
                except StopIteration:
                    break
                except Exception:
                    # The status went out with the head: all that is left
                    # is to end without the end chunk.
                    log.exception("the reply's body failed after its stream began; the stream is cut")
                    return
                for length, data in stream_chunks(piece):
                    if _gone(conn) or self.stopping.is_set():
                        raise BrokenPipeError("the gateway closed the connection (the client is gone), "
                                              "or the server is stopping")
                    if len(data) < 65536:
                        conn.sendall(length + bytes(data))
                    else:
                        conn.sendall(length)
                        conn.sendall(data)
            conn.sendall(END_CHUNK)
        finally:
            self.discard()

    def discard(self):
        reply, self.reply = self.reply, None
        if reply is not None:
            reply.close()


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
# Who may connect


@functools.lru_cache(maxsize=1024)  # the gateway's few addresses come again and again
def _address(text):
    """An address as ipaddress gives it, IPv4 for an IPv4-mapped IPv6 one."""
    address = ipaddress.ip_address(text.split("%")[0])
    if address.version == 6 and address.ipv4_mapped is not None:
        return address.ipv4_mapped
    return address


def _proc_hex(address):
    # /proc/net/tcp{,6} print an address as 32-bit words in host order.
    packed = address.packed
    return "".join("%08X" % int.from_bytes(packed[i:i + 4], sys.byteorder) for i in range(0, len(packed), 4))


def socket_owner(peer, local):
    """The user id owning the open socket of this host whose address is peer
    and which is connected to local ((address, port) pairs as getpeername and
    getsockname give them); None when this host has no such open socket (the
    peer is another host, or has closed it). Asked of the kernel's socket
    table by that one address pair (sock_diag), or where that cannot be used,
    read from /proc/net/tcp and tcp6, which list every socket."""
    peer_ip, local_ip = _address(peer[0]), _address(local[0])
    try:
        return _diag_owner(peer_ip, peer[1], local_ip, local[1])
    except OSError:
        _diag.sock = None
        return _proc_owner(peer_ip, peer[1], local_ip, local[1])


# sock_diag (linux/sock_diag.h, linux/inet_diag.h): one request for one
# socket by its address pair; the answer holds its owner and inode.
_NETLINK_SOCK_DIAG, _SOCK_DIAG_BY_FAMILY, _NLMSG_ERROR = 4, 20, 2
_NL_HEAD = struct.Struct("=IHHII")  # length, type, flags, sequence, port id
_DIAG_REQUEST = struct.Struct("=BBBBI")  # family, protocol, extensions, pad, states
_DIAG_OWNER = struct.Struct("=II")  # uid, inode: 64 bytes into the answer
_diag = threading.local()  # each thread's netlink socket, made once


def _diag_owner(peer_ip, peer_port, local_ip, local_port):
    family = socket.AF_INET if peer_ip.version == 4 else socket.AF_INET6
    sock = getattr(_diag, "sock", None)
    if sock is None:
        sock = socket.socket(socket.AF_NETLINK, socket.SOCK_DGRAM, _NETLINK_SOCK_DIAG)
        sock.settimeout(1.0)
        _diag.sock, _diag.seq = sock, 0
    _diag.seq = seq = (_diag.seq + 1) & 0xFFFFFFFF
    # The peer's socket: its own address is the source, ours the destination;
    # no interface, no cookie (all ones).
    sockid = (struct.pack("!HH", peer_port, local_port) + peer_ip.packed.ljust(16, b"\0")
              + local_ip.packed.ljust(16, b"\0") + struct.pack("=III", 0, 0xFFFFFFFF, 0xFFFFFFFF))
    body = _DIAG_REQUEST.pack(family, socket.IPPROTO_TCP, 0, 0, 0xFFFFFFFF) + sockid
    sock.sendto(_NL_HEAD.pack(_NL_HEAD.size + len(body), _SOCK_DIAG_BY_FAMILY, 1, seq, 0) + body, (0, 0))
    for _ in range(8):  # answers to earlier requests that timed out are skipped
        answer = sock.recv(8192)
        if len(answer) < _NL_HEAD.size + 4:
            continue
        _, kind, _, answer_seq, _ = _NL_HEAD.unpack_from(answer)
        if answer_seq != seq:
            continue
        if kind == _NLMSG_ERROR:
            err = -struct.unpack_from("=i", answer, _NL_HEAD.size)[0]
            if err == errno.ENOENT:
                return None
            raise OSError(err, os.strerror(err))
        if kind == _SOCK_DIAG_BY_FAMILY and len(answer) >= _NL_HEAD.size + 64 + _DIAG_OWNER.size:
            uid, inode = _DIAG_OWNER.unpack_from(answer, _NL_HEAD.size + 64)
            # A socket no process holds any more (inode 0) shows uid 0 and
            # is nobody's.
            return uid if inode else None
    raise OSError(errno.EPROTO, "no answer from sock_diag")


def _proc_owner(peer_ip, peer_port, local_ip, local_port):
    tables = []
    if peer_ip.version == 4 and local_ip.version == 4:
        tables.append(("/proc/net/tcp", peer_ip, local_ip))
        # An IPv6 socket may reach an IPv4 address through a mapped one.
        peer_ip = ipaddress.IPv6Address(b"\0" * 10 + b"\xff\xff" + peer_ip.packed)
        local_ip = ipaddress.IPv6Address(b"\0" * 10 + b"\xff\xff" + local_ip.packed)
    if peer_ip.version == 6 and local_ip.version == 6:
        tables.append(("/proc/net/tcp6", peer_ip, local_ip))
    for path, p, l in tables:
        # The peer's row: its address first, ours second, as "sl: local remote".
        needle = (": %s:%04X %s:%04X " % (_proc_hex(p), peer_port, _proc_hex(l), local_port)).encode("ascii")
        try:
            with open(path, "rb") as f:
                table = f.read()
        except OSError:
            continue
        at = table.find(needle)
        if at < 0:
            continue
        end = table.find(b"\n", at)
        rest = table[at + len(needle):end if end >= 0 else len(table)].split()
        # st tx:rx tr:when retrnsmt uid timeout inode
        if len(rest) >= 7 and rest[6] != b"0":
            return int(rest[4])
    return None


def user_id(account):
    """The user id of an account name or number."""
    if isinstance(account, int) or account.isdigit():
        return int(account)
    try:
        return pwd.getpwnam(account).pw_uid
    except KeyError:
        raise ValueError("no account %r" % account) from None


def group_id(group):
    if isinstance(group, int) or group.isdigit():
        return int(group)
    try:
        return grp.getgrnam(group).gr_gid
    except KeyError:
        raise ValueError("no group %r" % group) from None


class Peers:
    """Who may send requests. uids: the accounts allowed on this host (a
    Unix socket's peer credentials; on TCP the owner of the connecting
    socket), None for any. networks: the other hosts allowed (ip_network or
    "addr[/prefix]"); none by default."""

    def __init__(self, uids=None, networks=()):
        self.uids = None if uids is None else frozenset(uids)
        self.networks = tuple(n if isinstance(n, (ipaddress.IPv4Network, ipaddress.IPv6Network))
                              else ipaddress.ip_network(n, strict=False) for n in networks)

    def host_allowed(self, address):
        """Whether another host at address (a str) is in the address list."""
        address = _address(address)
        return any(address.version == n.version and address in n for n in self.networks)

    def refusal(self, conn):
        """None when the peer of the connected socket conn may send requests,
        else why not (for the log)."""
        if conn.family == socket.AF_UNIX:
            if self.uids is None:
                return None
            _, uid, _ = struct.unpack("3i", conn.getsockopt(socket.SOL_SOCKET, socket.SO_PEERCRED,
                                                            struct.calcsize("3i")))
            return None if uid in self.uids else "account %d is not allowed" % uid
        peer, local = conn.getpeername(), conn.getsockname()
        if _address(peer[0]).is_loopback:
            if self.uids is None:
                return None
            owner = socket_owner(peer, local)
            if owner is None:
                return "no open socket of this host at %s port %d" % peer[:2]
            return None if owner in self.uids else "account %d is not allowed" % owner
        if self.uids is not None:
            # A local account may come through one of this host's own
            # addresses: it is an account, whatever the address list says.
            owner = socket_owner(peer, local)
            if owner is not None:
                return None if owner in self.uids else "account %d is not allowed" % owner
        return None if self.host_allowed(peer[0]) else "%s is not in the allowed addresses" % peer[0]


# ---------------------------------------------------------------------------
# The listening socket


class Listener:
    """The listening socket of a script server: TCP on host and port, or with
    unix a Unix-domain socket at that path, given unix_mode and unix_group.
    A stale socket at the path (no server answering) is replaced; anything
    else there is left alone and refused. The socket may be shared by
    several Servers, in this process or in forked ones; the path is removed
    by close() in the process that made it, if it still names this socket."""

    def __init__(self, host="127.0.0.1", port=9000, *, unix=None, unix_mode=0o660, unix_group=None,
                 reuse_port=False, backlog=128):
        self.unix, self._made_by, self._node = unix, os.getpid(), None
        if unix is None:
            family = socket.AF_INET6 if ":" in host else socket.AF_INET
            self.socket = socket.socket(family, socket.SOCK_STREAM)
            try:
                self.socket.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
                if reuse_port:
                    self.socket.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEPORT, 1)
                self.socket.bind((host, port))
                self.socket.listen(backlog)
            except BaseException:
                self.socket.close()
                raise
        else:
            self.unix = os.path.abspath(unix)
            self.socket, self._node = self._bind_unix(self.unix, unix_mode, unix_group, backlog)
        # Threads wait for connections with epoll and take them without
        # blocking, so that each can be told to stop.
        self.socket.setblocking(False)
        self.address = self.socket.getsockname()

    @staticmethod
    def _bind_unix(path, mode, group, backlog):
        try:
            st = os.lstat(path)
        except FileNotFoundError:
            st = None
        if st is not None:
            if not stat.S_ISSOCK(st.st_mode):
                raise FileExistsError("%s exists and is not a socket; it is left alone" % path)
            probe = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
            try:
                probe.connect(path)
                raise FileExistsError("a server is listening on %s already" % path)
            except (ConnectionRefusedError, FileNotFoundError):
                pass  # stale: replaced below
            finally:
                probe.close()
        # The socket is made, given its mode and group and set listening in a
        # private folder beside the path, then renamed into place in one
        # step: nothing at the path is followed, and the path never names a
        # socket with other permissions or one that does not answer yet.
        try:
            private = tempfile.mkdtemp(prefix=".cgirelay-", dir=os.path.dirname(path))
        except OSError as e:
            raise OSError(e.errno, "no socket can be made in %s: %s" % (os.path.dirname(path), e.strerror)) from None
        made = os.path.join(private, "s")
        sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        try:
            sock.bind(made)
            if group is not None:
                os.chown(made, -1, group_id(group))
            os.chmod(made, mode)
            sock.listen(backlog)
            st = os.lstat(made)
            os.rename(made, path)
        except BaseException:
            sock.close()
            raise
        finally:
            with contextlib.suppress(FileNotFoundError):
                os.unlink(made)
            os.rmdir(private)
        return sock, (st.st_dev, st.st_ino)

    @property
    def port(self):
        return None if self.unix else self.address[1]

    def describe(self):
        return "unix:" + self.unix if self.unix else "%s:%d" % self.address[:2]

    def fileno(self):
        return self.socket.fileno()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()

    def close(self):
        if self.unix and os.getpid() == self._made_by:
            try:
                st = os.lstat(self.unix)
                # Only our own socket: another server may have taken the path.
                if (st.st_dev, st.st_ino) == self._node:
                    os.unlink(self.unix)
            except OSError:
                pass
        self.socket.close()


# ---------------------------------------------------------------------------
# The server

# Connections served at once by one server process; more wait in the listen
# queue. Each holds at most one request, so this and the bytes in flight
# bound what the connections take.
DEFAULT_THREADS = 16
# Request bytes (frames, saved documents, the objects read from them) held at
# once by all connections; a request waits for its share until its time limit.
DEFAULT_MAX_IN_FLIGHT = 512 << 20
# Reply files older than this are removed (at start and every quarter of it):
# the gateway copies and deletes a reply file at once, so an old one was left
# by a gateway that ended first.
DEFAULT_REPLY_MAX_AGE = 3600.0
REPLY_PREFIX = "reply-"


def private_folder(group=None):
    """A new folder for reply files that only this user (and, with group,
    that group's members: the gateway's user) may enter. Files made in it
    take the folder's group."""
    path = tempfile.mkdtemp(prefix="cgirelay-replies-")  # mode 0700
    if group is not None:
        os.chown(path, -1, group_id(group))
        os.chmod(path, 0o2770)
    return path


def remove_old_replies(folder, max_age, now=None):
    """Removes this user's reply files in folder last written more than
    max_age seconds ago; returns how many."""
    now = time.time() if now is None else now
    removed = 0
    try:
        entries = list(os.scandir(folder))
    except OSError as e:
        log.warning("reply folder %s not read: %s", folder, e)
        return 0
    for entry in entries:
        if not entry.name.startswith(REPLY_PREFIX):
            continue
        try:
            st = entry.stat(follow_symlinks=False)
            if stat.S_ISREG(st.st_mode) and st.st_uid == os.geteuid() and now - st.st_mtime > max_age:
                os.unlink(entry.path)
                removed += 1
        except OSError:
            pass
    if removed:
        log.warning("%d reply files older than %g s removed from %s: their gateways ended first",
                    removed, max_age, folder)
    return removed


class _Budget:
    """Bytes that all connections may hold at once."""

    def __init__(self, total):
        self.total, self.free = total, total
        self._cond = threading.Condition(threading.Lock())

    def take(self, n, deadline=None, held=0):
        """Takes n bytes, waiting until time.monotonic() passes deadline
        (None: not at all) for them to be given back; False when not. A
        taker holding held bytes, all that is taken, gets them at once:
        a request alone always goes through, even past the total."""
        with self._cond:
            while self.free < n and not (held and self.total - self.free == held):
                left = None if deadline is None else deadline - time.monotonic()
                if left is None or left <= 0 or n > self.total:
                    return False
                self._cond.wait(left)
            self.free -= n
            return True

    def give(self, n):
        if n:
            with self._cond:
                self.free += n
                self._cond.notify_all()


class _Share:
    """What one connection holds of the budget; every take that fails
    raises Busy."""

    def __init__(self, budget, deadline):
        self.budget, self.deadline, self.held = budget, deadline, 0

    def wait_for(self, n):
        """Takes n bytes, waiting for them until the connection's deadline."""
        if not self.budget.take(n, self.deadline):
            raise Busy("%d bytes wanted, %d of %d free" % (n, self.budget.free, self.budget.total))
        self.held += n

    def now(self, n):
        """Takes n bytes if they are free now, or if this connection holds
        all that is taken."""
        if not self.budget.take(n, held=self.held):
            raise Busy("%d bytes more wanted, %d of %d free" % (n, self.budget.free, self.budget.total))
        self.held += n

    def give(self, n):
        n = min(n, self.held)
        self.held -= n
        self.budget.give(n)

    def release(self):
        self.give(self.held)


def _gone(conn):
    """Whether the peer of conn has closed its side: a gateway keeps its side
    open until it has read the reply."""
    poller = select.poll()
    poller.register(conn, select.POLLIN | select.POLLRDHUP)
    for _, events in poller.poll(0):
        if events & (select.POLLRDHUP | select.POLLHUP | select.POLLERR):
            return True
        if events & select.POLLIN:
            try:
                return conn.recv(1, socket.MSG_PEEK | socket.MSG_DONTWAIT) == b""
            except BlockingIOError:
                return False
            except OSError:
                return True
    return False


class Server:
    """A script server: a pool of threads answering the connections of one
    listening socket, one request each.

    handler     called with a Request, returns a Reply. An exception gives a
                500 reply (and a traceback in the log).
    host, port  the TCP address to listen on; or unix, the path of a Unix-
                domain socket made with unix_mode and unix_group; or
                listener, a Listener made already (for forked workers: it is
                not closed by server_close).
    allow_users the accounts of this host that may connect (names or user
                ids); None: the owner of work_dir when it is given, else
                any (with a warning at start).
    allow_from  the other hosts that may connect (addresses or networks,
                "10.0.0.0/24"); none by default. Refused connections are
                closed without an answer and logged.
    reply_dir   the folder for file replies. The gateway's user must be able
                to read and delete files there, other accounts must not get
                in (e.g. mode 2770, group of the web server). None makes a
                private folder of our own (removed at close): mode 0700, or
                2770 with reply_group, a group the gateway's user is in.
    reply_max_age  our reply files older than this many seconds are removed.
    work_dir    the gateway's work directory: "fsrf" requests are read only
                from there (refused when None), and, when it is given, upload
                files and other bodies too.
    max_request the longest request taken (bytes), as a frame or a saved
                document.
    threads     connections served at once.
    max_in_flight  request bytes held at once by all connections.
    connection_seconds  time limit for the request frame to arrive, and
                again for the reply to be taken.
    file_threshold  longer replies go as a file.
    reuse_port  SO_REUSEPORT, so that several processes share the port.
    """

    def __init__(self, handler, host="127.0.0.1", port=9000, *, unix=None, unix_mode=0o660, unix_group=None,
                 listener=None, allow_users=None, allow_from=(), reply_dir=None, reply_group=None,
                 reply_max_age=DEFAULT_REPLY_MAX_AGE, work_dir=None, max_request=DEFAULT_MAX_REQUEST,
                 threads=DEFAULT_THREADS, max_in_flight=DEFAULT_MAX_IN_FLIGHT,
                 connection_seconds=DEFAULT_CONNECTION_SECONDS, file_threshold=DEFAULT_FILE_THRESHOLD,
                 reuse_port=False):
        if threads < 1:
            raise ValueError("a server needs at least one thread")
        self.handler = handler
        self.work_dir = work_dir
        self.max_request, self.connection_seconds = max_request, connection_seconds
        self.file_threshold, self.reply_max_age = file_threshold, reply_max_age
        self.threads = threads
        # A request as long as the limit must fit in the budget.
        self._budget = _Budget(max(max_in_flight, max_request))
        if allow_users is None and work_dir is not None:
            allow_users = [os.stat(work_dir).st_uid]
        self.peers = Peers(None if allow_users is None else [user_id(u) for u in allow_users], allow_from)
        self._own_reply_dir = reply_dir is None
        self.reply_dir = private_folder(reply_group) if reply_dir is None else reply_dir
        try:
            if not self._own_reply_dir:
                os.makedirs(reply_dir, mode=0o700, exist_ok=True)
                mode = os.stat(reply_dir).st_mode
                if mode & 0o007:
                    log.warning("reply folder %s is open to other accounts (mode %o): they can read "
                                "replies; make it 2770 with the web server's group", reply_dir, mode & 0o7777)
            self._own_listener = listener is None
            self.listener = listener or Listener(host, port, unix=unix, unix_mode=unix_mode,
                                                 unix_group=unix_group, reuse_port=reuse_port)
        except BaseException:
            self._remove_reply_dir()
            raise
        self.socket = self.listener.socket
        self.server_address = self.listener.address
        self._warn_about_peers()
        self._wake_r, self._wake_w = os.pipe2(os.O_CLOEXEC)
        self._stop, self._stopped = threading.Event(), threading.Event()
        self._workers = []
        self._serving = self._closed = False

    def _warn_about_peers(self):
        if self.peers.uids is None:
            log.warning("no account to check connections against (--allow-user, or --work-dir for its "
                        "owner): any account of this host can send requests as the gateway does")
        if self.listener.unix is None and not self.peers.networks:
            host = _address(self.listener.address[0])
            if not host.is_loopback:
                log.warning("listening on %s, but no other host may connect (--allow-from)", host)

    @property
    def port(self):
        return self.listener.port

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.server_close()

    # Serving

    def serve_forever(self, poll_interval=None):
        """Serves until shutdown() (from another thread) or an exception in
        this one (SIGTERM made SystemExit, Ctrl-C); then lets the requests
        in progress finish within their time limits. poll_interval is
        accepted for socketserver's sake and not needed. A shutdown() that
        came first makes it return at once."""
        if self._closed:
            raise ValueError("the server is closed")
        self._stopped.clear()
        self._serving = True
        try:
            for i in range(self.threads):
                t = threading.Thread(target=self._accept_loop, name="cgirelay-%d" % i, daemon=True)
                t.start()
                self._workers.append(t)
            every = max(1.0, min(self.reply_max_age / 4, 300.0))
            while True:
                remove_old_replies(self.reply_dir, self.reply_max_age)
                if self._stop.wait(every):
                    break
        finally:
            self._stop_workers()
            self._serving = False
            self._stop.clear()
            self._stopped.set()

    def shutdown(self):
        """Stops serve_forever and waits for it to return."""
        self._stop.set()
        if self._serving:
            self._stopped.wait()

    def _stop_workers(self):
        workers, self._workers = self._workers, []
        if not workers:
            return
        os.write(self._wake_w, b"x")  # never read: it wakes every thread that waits
        limit = time.monotonic() + 2 * self.connection_seconds + 1
        for t in workers:
            t.join(max(0.0, limit - time.monotonic()))
        os.read(self._wake_r, 1)

    def _accept_loop(self):
        try:
            self._accept_connections()
        finally:
            sock = getattr(_diag, "sock", None)
            if sock is not None:  # this thread's sock_diag socket
                sock.close()
                _diag.sock = None

    def _accept_connections(self):
        listen_fd = self.socket.fileno()
        with select.epoll() as ep:
            # Exclusive: a connection wakes one waiting thread, not all.
            ep.register(listen_fd, select.EPOLLIN | select.EPOLLEXCLUSIVE)
            ep.register(self._wake_r, select.EPOLLIN)
            while True:
                events = ep.poll()
                stopping = any(fd == self._wake_r for fd, _ in events)
                # Woken to stop and for a connection at once: the system
                # gave the connection to this thread alone, and no other
                # would hear of it before the next one arrives.
                if stopping and not any(fd == listen_fd for fd, _ in events):
                    return
                try:
                    conn, address = self.socket.accept()
                except (BlockingIOError, InterruptedError, ConnectionAbortedError):
                    continue  # another thread or process took it
                except OSError as e:
                    # Out of descriptors or memory: wait instead of spinning.
                    log.warning("accept: %s", e)
                    if self._stop.wait(0.1):
                        return
                    continue
                self.serve_connection(conn, address)
                if stopping:
                    return
                # To the back of the line: the system hands a connection to
                # the first idle waiter in the order they registered, so
                # without this the first process of several sharing the
                # socket takes every connection while it has an idle thread
                # and the others (each on a core of its own) stay idle.
                ep.unregister(listen_fd)
                ep.register(listen_fd, select.EPOLLIN | select.EPOLLEXCLUSIVE)

    def server_close(self):
        if self._closed:
            return
        self._closed = True
        self._stop.set()
        self._stop_workers()
        if self._own_listener:
            self.listener.close()
        os.close(self._wake_r)
        os.close(self._wake_w)
        self._remove_reply_dir()

    def _remove_reply_dir(self):
        if self._own_reply_dir:
            shutil.rmtree(self.reply_dir, ignore_errors=True)
            self._own_reply_dir = False

    # One connection

    def serve_connection(self, conn, address):
        """Answers one accepted connection and closes it; a failure is logged."""
        try:
            self.handle_connection(conn, address)
        except Exception:
            log.exception("connection failed")
        finally:
            # The end of the stream first, so that a gateway sees it even
            # when its request is left unread (closing then resets the
            # connection).
            with contextlib.suppress(OSError):
                conn.shutdown(socket.SHUT_WR)
            conn.close()

    def handle_connection(self, conn, address):
        """Answers the one request of a connection; the caller closes it."""
        peer = "unix" if conn.family == socket.AF_UNIX else "%s:%d" % tuple(address[:2])
        try:
            refusal = self.peers.refusal(conn)
        except OSError as e:  # the peer went already
            refusal = str(e)
        if refusal is not None:
            log.warning("%s: connection refused: %s", peer, refusal)
            return
        share = _Share(self._budget, time.monotonic() + self.connection_seconds)
        try:
            self._exchange(conn, peer, share)
        finally:
            share.release()

    def _exchange(self, conn, peer, share):
        try:
            frame = _receive(conn, self.max_request, share.deadline, share.wait_for)
        except Busy as e:
            log.warning("%s: request refused, too many bytes in flight: %s", peer, e)
            return
        except (OSError, FrameError) as e:  # the time-out included
            log.warning("%s: request not read: %s", peer, e)
            return
        if frame is None:
            return
        try:
            desc_type, data = _descriptor(frame)
        except FrameError as e:
            log.warning("%s: %s", peer, e)
            return
        try:
            request, status = self.load(desc_type, data, share), None
        except RequestError as e:
            # The details (paths of this machine) go to the log only.
            log.warning("%s: bad request: %s", peer, e)
            request, status = None, 400
        except Busy as e:
            log.warning("%s: request refused, too many bytes in flight: %s", peer, e)
            request, status = None, 503
        # The text is let go before the handler runs.
        del data
        size = len(frame)
        del frame
        share.give(size)
        if request is None:
            out = self._render(error_reply(status, "bad request" if status == 400 else "server busy"))
        else:
            out = self.answer(request)
        self._send(conn, peer, out)

    def _send(self, conn, peer, out):
        if isinstance(out, StreamedReply):
            try:
                conn.settimeout(self.connection_seconds)
                out.send(conn)
            except OSError as e:
                log.warning("%s: stream ended: %s", peer, e)
            return
        reply = out.frame()
        if out.path is not None and _gone(conn):
            log.warning("%s: the gateway ended before its reply; reply file removed", peer)
            out.discard()
            return
        try:
            conn.settimeout(self.connection_seconds)
            conn.sendall(reply)
        except OSError as e:
            log.warning("%s: reply not sent: %s", peer, e)
            out.discard()

    def load(self, desc_type, data, share=None):
        """The Request of a request descriptor; RequestError when it does not
        read, Busy when its objects would pass the bytes in flight."""
        if desc_type == "fsrf":
            path = os.fsdecode(bytes(data[:FILE_REF_SIZE]).rstrip(b"\0"))
            data = read_saved_document(path, self.work_dir, self.max_request, share and share.wait_for)
        elif desc_type != "utf8":
            raise RequestError("request descriptor of type %r" % desc_type)
        return Request(read_document(data, share and share.now), self.work_dir)

    def respond(self, desc_type, data):
        """The ReplyBuffer answering one request descriptor."""
        try:
            request = self.load(desc_type, data)
        except RequestError as e:
            log.warning("bad request: %s", e)
            return self._render(error_reply(400, "bad request"))
        return self.answer(request)

    def answer(self, request):
        """The ReplyBuffer of the handler's reply to a Request; or, when the
        reply streams and the request allows it, a StreamedReply, which holds
        this thread while it is sent."""
        reply = None
        try:
            reply = self.handler(request)
            if reply.streamed and request.stream_allowed:
                # The stream closes the reply once it has been sent.
                out, reply = StreamedReply(reply, self._stop), None
                return out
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
    parser.add_argument("--unix", metavar="PATH", help="listen on a Unix-domain socket at PATH instead of TCP")
    parser.add_argument("--unix-mode", type=lambda s: int(s, 8), default=0o660,
                        help="permissions of the --unix socket, octal (660: its owner and group may connect)")
    parser.add_argument("--unix-group", help="group of the --unix socket (the web server's)")
    parser.add_argument("--allow-user", action="append", metavar="ACCOUNT",
                        help="an account of this host that may connect (name or user id; repeatable; "
                        "default: the owner of --work-dir)")
    parser.add_argument("--allow-from", action="append", default=[], metavar="ADDR[/BITS]",
                        help="another host or network that may connect over TCP (repeatable; default none)")
    parser.add_argument("--reply-dir", help="folder for file replies: readable and deletable by the "
                        "gateway's user, closed to other accounts (default: a new private folder)")
    parser.add_argument("--reply-group", help="with the default reply folder: give it this group "
                        "(the web server's) and mode 2770, so the gateway's user can read and delete")
    parser.add_argument("--reply-max-age", type=float, default=DEFAULT_REPLY_MAX_AGE,
                        help="remove reply files older than this many seconds (%g)" % DEFAULT_REPLY_MAX_AGE)
    parser.add_argument("--work-dir", help="the gateway's work directory: requests by file reference "
                        "are read only from there (refused without it), and so are upload files")
    parser.add_argument("--max-request", type=int, default=DEFAULT_MAX_REQUEST,
                        help="longest request in bytes, frame or saved document (%d)" % DEFAULT_MAX_REQUEST)
    parser.add_argument("--threads", type=int, default=DEFAULT_THREADS,
                        help="connections served at once (%d)" % DEFAULT_THREADS)
    parser.add_argument("--max-in-flight", type=int, default=DEFAULT_MAX_IN_FLIGHT,
                        help="request bytes held at once by all connections (%d)" % DEFAULT_MAX_IN_FLIGHT)
    parser.add_argument("--timeout", type=float, default=DEFAULT_CONNECTION_SECONDS,
                        help="seconds for a request to arrive, and for its reply to be taken (%g)"
                        % DEFAULT_CONNECTION_SECONDS)
    parser.add_argument("--file-threshold", type=int, default=DEFAULT_FILE_THRESHOLD,
                        help="replies longer than this many bytes go as a file (%d)" % DEFAULT_FILE_THRESHOLD)
    parser.add_argument("--log-level", default="INFO", help="DEBUG, INFO, WARNING (INFO)")


def server_options(args):
    """Server keyword arguments from the parsed options."""
    return dict(unix=args.unix, unix_mode=args.unix_mode, unix_group=args.unix_group,
                allow_users=args.allow_user, allow_from=args.allow_from,
                reply_dir=args.reply_dir, reply_group=args.reply_group, reply_max_age=args.reply_max_age,
                work_dir=args.work_dir, max_request=args.max_request, threads=args.threads,
                max_in_flight=args.max_in_flight, connection_seconds=args.timeout,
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


def serve(server, host=None, port_file=None, what="script server"):
    """Runs server until SIGTERM or Ctrl-C."""
    _stop_on_sigterm()
    with server:
        if port_file and server.port is not None:
            write_port_file(port_file, server.port)
        log.info("%s listening on %s, replies in %s", what, server.listener.describe(), server.reply_dir)
        try:
            server.serve_forever()
        except KeyboardInterrupt:
            pass


def create_or_exit(factory, *args, **kwargs):
    """factory(*args, **kwargs) for the command line: a setting that cannot
    be used ends the program with its reason."""
    try:
        return factory(*args, **kwargs)
    except (OSError, ValueError) as e:
        raise SystemExit("cannot start: %s" % e) from None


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
    server = create_or_exit(Server, handler, args.host, args.port, **server_options(args))
    serve(server, args.host, args.port_file)


if __name__ == "__main__":
    main()
