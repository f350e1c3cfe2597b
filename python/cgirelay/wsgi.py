"""Runs a WSGI application behind the cgirelay gateway.

    python3 -m cgirelay.wsgi [--host H] [--port P] [--workers N] module:app

The gateway parses each request into its document; this bridge turns the
document back into a WSGI environ and the application's answer into the
gateway's reply:

- the environ holds the CGI variables of "CGI-env" (with the gateway's
  setting "all headers", every HTTP_* header and CONTENT_TYPE, HTTPS...);
  HTTP_COOKIE is rebuilt from the cookies when the header itself is absent;
- wsgi.input is the form body as the client sent it when the gateway's
  setting "raw-body" carries it, else rebuilt: the fields of a POST
  URL-encoded, or multipart with the upload files streamed from the
  gateway's temporary files; the text/xml body; or the file of another body
  (the gateway's setting "body");
- the status, headers and body go back as the CGI response, as a file reply
  when longer than --file-threshold, so large and binary bodies pass
  unchanged; or, when the gateway offers a streamed reply (its setting
  "streaming") and the length is not known in advance (no Content-Length,
  a body iterable that is not a list or tuple), piece by piece as the
  application yields them.

--workers N runs N worker processes (a Python process runs on one core at a
time) under a supervisor that holds the one listening socket they all accept
on, so the port is never free while workers come and go. SIGHUP replaces the
workers with fresh ones that import the application again, and the old ones
finish what they hold; SIGTERM stops without dropping a request taken.

The document cannot tell the application everything (see the project's
docs/script-servers.md): a repeated cookie name keeps its first value; fields
of different names come in the order of their first appearance; text that was
not UTF-8 arrives re-encoded; without "all headers" only four request headers
reach it.
"""

import argparse
import io
import logging
import os
import re
import secrets
import select
import signal
import socket
import struct
import sys
import threading
import time
import urllib.parse

from cgirelay import server as _server
from cgirelay.server import Reply, UploadedFile

log = logging.getLogger("cgirelay.wsgi")

_CGI_NAME = re.compile(r"^[A-Z][A-Z0-9_]*$")


def _native(text):
    """A value of the document as a WSGI native string: the bytes the web
    server passed (UTF-8 as the gateway read them), each byte one
    character."""
    return text.encode("utf-8", "surrogateescape").decode("latin-1")


def _quote_param(text):
    # A name in a multipart body's quoted string: a quote and a backslash
    # escaped by a backslash, as a quoted string escapes them and as
    # werkzeug, Django and the email package read them (Debian's werkzeug
    # would hand a browser's "%22" to the application as it stands); line
    # breaks, which no quoted string may hold, as browsers write them; the
    # rest UTF-8.
    return (text.replace("\\", "\\\\").replace('"', '\\"').replace("\r", "%0D").replace("\n", "%0A")
            .encode("utf-8"))


class InputStream(io.RawIOBase):
    """The request body as one stream made of pieces: bytes, and files read
    when their turn comes (an UploadedFile or Body, `size` bytes each)."""

    def __init__(self, pieces):
        self._pieces = list(pieces)  # bytes, or (opener, size)
        self.length = sum(len(p) if isinstance(p, bytes) else p[1] for p in self._pieces)
        self._index, self._offset, self._file = 0, 0, None

    def readable(self):
        return True

    def readinto(self, buffer):
        view = memoryview(buffer).cast("B")
        while self._index < len(self._pieces):
            piece = self._pieces[self._index]
            if isinstance(piece, bytes):
                n = min(len(view), len(piece) - self._offset)
                view[:n] = piece[self._offset:self._offset + n]
            else:
                opener, size = piece
                if self._file is None:
                    self._file = opener()
                want = min(len(view), size - self._offset)
                n = self._file.readinto(view[:want]) if want else 0
                if want and not n:
                    raise IOError("an upload file ended early")
            self._offset += n
            size = len(piece) if isinstance(piece, bytes) else piece[1]
            if self._offset >= size:
                self._next()
            if n:
                return n
        return 0

    def _next(self):
        if self._file is not None:
            self._file.close()
            self._file = None
        self._index += 1
        self._offset = 0

    def close(self):
        if self._file is not None:
            self._file.close()
            self._file = None
        super().close()


def _multipart(request):
    """(content type, pieces) of a multipart body rebuilding the fields and
    files in document order."""
    boundary = "cgirelay-" + secrets.token_hex(16)
    sep = ("--%s\r\n" % boundary).encode("ascii")
    pieces = []
    for name, value in request.items:
        head = b'Content-Disposition: form-data; name="' + _quote_param(name) + b'"'
        if isinstance(value, UploadedFile):
            head += b'; filename="' + _quote_param(value.filename) + b'"\r\nContent-Type: ' + \
                (value.content_type or "application/octet-stream").encode("utf-8", "replace")
            pieces.append(sep + head + b"\r\n\r\n")
            size = value.size
            if size:
                pieces.append((value.open, size))
            pieces.append(b"\r\n")
        else:
            data = value if isinstance(value, bytes) else value.encode("utf-8")
            pieces.append(sep + head + b"\r\n\r\n" + data + b"\r\n")
    pieces.append(("--%s--\r\n" % boundary).encode("ascii"))
    return "multipart/form-data; boundary=" + boundary, pieces


# The bodies the gateway captures with its setting "raw-body" (for a POST).
_RAW_KINDS = ("application/x-www-form-urlencoded", "multipart/form-data")
# Characters that XML cannot carry: the gateway writes U+FFFD for each.
_XML_FORBIDDEN = dict.fromkeys([*range(0x09), 0x0B, 0x0C, *range(0x0E, 0x20), 0xFFFE, 0xFFFF], "\ufffd")
_BOUNDARY = re.compile(r';\s*boundary=(?:"([^"]+)"|([^;\s]+))', re.IGNORECASE)


def _as_gateway_reads(data, encoding):
    """The text the gateway puts in the document for body bytes read in
    encoding ("utf-8" when they are valid UTF-8, else "latin-1")."""
    return data.decode(encoding).translate(_XML_FORBIDDEN)


def _valid_utf8(data):
    try:
        data.decode("utf-8")
        return True
    except UnicodeDecodeError:
        return False


def _file_parts(text, content_type):
    """(start, end) of the content of each part of a multipart body that has
    a file name, in the text of the body; [] when it cannot be split."""
    m = _BOUNDARY.search(content_type)
    if not m:
        return []
    delimiter = "--" + (m.group(1) or m.group(2))
    parts, pos = [], text.find(delimiter)
    while pos >= 0 and not text.startswith("--", pos + len(delimiter)):
        head_end = text.find("\r\n\r\n", pos)
        end = text.find("\r\n" + delimiter, head_end + 4) if head_end >= 0 else -1
        if end < 0:
            break
        if re.search(r';\s*filename\*?=\s*"?[^";\s]', text[pos:head_end], re.IGNORECASE):
            parts.append((head_end + 4, end))
        pos = end + 2
    return parts


def _restore(text, encoding, parts, uploads):
    """The body bytes behind text when the gateway read them in encoding, or
    None. A character the document could not carry (U+FFFD) is taken from
    the upload file holding that part, checked to read as the same text."""
    pieces, at = [], 0
    left = list(uploads)
    for start, end in parts:
        segment = text[start:end]
        if "\ufffd" not in segment:
            continue
        # Each U+FFFD stands for one byte read as Latin-1; read as UTF-8,
        # for one byte or for the three of a U+FFFD of the body.
        most = len(segment.encode(encoding, "replace"))
        least = most - (2 * segment.count("\ufffd") if encoding == "utf-8" else 0)
        for upload in left:
            try:
                if not least <= upload.size <= most:
                    continue
                with upload.open() as f:
                    data = f.read()
            except (OSError, ValueError):
                continue
            try:
                same = _as_gateway_reads(data, encoding) == segment
            except UnicodeDecodeError:
                same = False
            if same:
                left.remove(upload)
                break
        else:
            return None
        pieces += [text[at:start], data]
        at = end
    pieces.append(text[at:])
    try:
        out = b"".join(p if isinstance(p, bytes) else p.encode(encoding) for p in pieces)
    except UnicodeEncodeError:
        return None
    # The gateway reads valid UTF-8 as such, anything else as Latin-1.
    if (encoding == "utf-8") != _valid_utf8(out):
        return None
    return out


def exact_body(request):
    """The request body byte for byte, from the gateway's "raw-body" text,
    or None when that text cannot tell it for sure. The gateway decodes the
    body as UTF-8, or as Latin-1 when it is not UTF-8, and writes U+FFFD for
    the control characters XML cannot carry: the bytes are the text encoded
    back the one way that reads as that text again and has the length the
    client announced (CONTENT_LENGTH, with "all headers"), the characters
    lost taken from the upload files. Without CONTENT_LENGTH, a text that
    reads both ways is taken as UTF-8, and one with U+FFFD outside an
    upload is not taken."""
    text = request.env.get("raw-body")
    if text is None:
        return None
    length = request.env.get("CONTENT_LENGTH", "")
    length = int(length) if length.isdigit() else None
    ctype = request.env.get("CONTENT_TYPE", "")
    multipart = ctype.split(";")[0].strip().lower() == "multipart/form-data"
    parts = _file_parts(text, ctype) if multipart and "\ufffd" in text else []
    uploads = [f for files in request.files.values() for f in files if f.path]
    found = []
    for encoding in ("utf-8", "latin-1"):
        out = _restore(text, encoding, parts, uploads)
        if out is None or (length is not None and len(out) != length):
            continue
        if length is None and encoding == "utf-8":
            # U+FFFD outside the uploads: a character of the body, or one
            # that XML could not carry? Only the length would tell.
            rest = text
            for start, end in reversed(parts):
                rest = rest[:start] + rest[end:]
            if "\ufffd" in rest:
                continue
        found.append(out)
    return found[0] if found else None


def _body(request):
    """(content type or None, pieces) of wsgi.input for a request."""
    if request.body is not None:
        return request.body.content_type or None, [(request.body.open, int(request.body.length or 0))]
    if request.xml is not None:
        ctype = request.env.get("CONTENT_TYPE") or "text/xml"
        return ctype, [request.xml.encode("utf-8")]
    ctype = request.env.get("CONTENT_TYPE", "")
    kind = ctype.split(";")[0].strip().lower()
    if "raw-body" in request.env and request.method.upper() == "POST" and kind in _RAW_KINDS:
        raw = exact_body(request)
        if raw is not None:
            return ctype, [raw]
        log.warning("the body of this %s request cannot be told exactly from raw-body; the application "
                    "reads it rebuilt from the fields", kind)
    if request.files or kind == "multipart/form-data":
        return _multipart(request)
    if request.method.upper() in ("GET", "HEAD"):
        # The fields came from the query string, which stays in QUERY_STRING.
        return None, []
    if request.fields or ctype.split(";")[0].strip().lower() == "application/x-www-form-urlencoded":
        pairs = [(n, v) for n, v in request.items]
        return "application/x-www-form-urlencoded", [urllib.parse.urlencode(pairs).encode("ascii")]
    return None, []


# What a cookie's name and value may hold here: a name without separators or
# spaces, a value without ";"; neither with control characters. A value
# holding ";" would read as more cookies once joined, and the gateway's own
# cookie dictionary never has one (it splits the header there).
_COOKIE_NAME = re.compile(r"^[^\x00-\x20\x7f;=,]+$")
_COOKIE_VALUE = re.compile(r"^[^\x00-\x08\x0a-\x1f\x7f;]*$")


def cookie_header(cookies):
    """The Cookie header of a cookie dictionary, leaving out (with a warning)
    any cookie that the header could not carry as one cookie."""
    pairs = []
    for name, value in cookies.items():
        if _COOKIE_NAME.match(name) and _COOKIE_VALUE.match(value):
            pairs.append("%s=%s" % (name, value))
        else:
            log.warning("cookie %r left out of the Cookie header: its name or value holds a character "
                        "that would change what the header says", name)
    return "; ".join(pairs)


def build_environ(request, multiprocess=False):
    """The WSGI environ of a Request."""
    env = {k: _native(v) for k, v in request.env.items() if _CGI_NAME.match(k)}
    if "HTTP_COOKIE" not in env:
        header = cookie_header(request.cookies)
        if header:
            env["HTTP_COOKIE"] = _native(header)
    ctype, pieces = _body(request)
    stream = InputStream(pieces)
    if ctype is not None:
        env["CONTENT_TYPE"] = _native(ctype)
    if pieces or request.method.upper() not in ("GET", "HEAD"):
        env["CONTENT_LENGTH"] = str(stream.length)
    else:
        env.pop("CONTENT_LENGTH", None)
    env.setdefault("REQUEST_METHOD", "GET")
    env.setdefault("SCRIPT_NAME", "")
    env.setdefault("PATH_INFO", "")
    env.setdefault("QUERY_STRING", "")
    env.setdefault("SERVER_NAME", env.get("HTTP_HOST", "localhost").split(":")[0])
    env.setdefault("SERVER_PORT", "80")
    env.setdefault("SERVER_PROTOCOL", "HTTP/1.0")
    https = env.get("HTTPS", "").lower() in ("on", "1", "yes")
    env.update({
        "wsgi.version": (1, 0),
        "wsgi.url_scheme": "https" if https else "http",
        "wsgi.input": io.BufferedReader(stream, 1 << 16),
        "wsgi.errors": sys.stderr,
        "wsgi.multithread": True,
        "wsgi.multiprocess": multiprocess,
        "wsgi.run_once": False,
        "wsgi.input_terminated": True,
        "wsgi.file_wrapper": FileWrapper,
        "cgirelay.request": request,
    })
    return env


class FileWrapper:
    """wsgi.file_wrapper: a file the reply copies with sendfile."""

    def __init__(self, filelike, blksize=1 << 16):
        self.filelike, self.blksize = filelike, blksize
        if hasattr(filelike, "close"):
            self.close = filelike.close

    def __iter__(self):
        while True:
            data = self.filelike.read(self.blksize)
            if not data:
                return
            yield data


class _Body:
    """The application's body iterable as the Reply's body, with what
    write() received before it."""

    def __init__(self, written, first, rest, result):
        self.written, self.first, self.rest, self.result = written, first, rest, result

    def __iter__(self):
        yield from self.written
        if self.first:
            yield self.first
        yield from self.rest


def _render_body(reply, out):
    body = reply.body
    for chunk in body.written:
        out.write(chunk)
    wrapped = body.result
    if isinstance(wrapped, FileWrapper) and hasattr(wrapped.filelike, "fileno"):
        out.copy_from(wrapped.filelike)
        return
    if body.first:
        out.write(body.first)
    for chunk in body.rest:
        out.write(chunk)


def _length_unknown(result, headers):
    """True when the response's length is not known before its body has been
    iterated: no Content-Length, and a body that is neither a list or tuple
    (all there already) nor a file. Such a response is streamed where the
    gateway allows it: server-sent events, Django's StreamingHttpResponse."""
    if any(name.lower() == "content-length" for name, _ in headers):
        return False
    return not isinstance(result, (list, tuple, FileWrapper))


class Bridge:
    """The handler (a Request in, a Reply out) that runs a WSGI app."""

    def __init__(self, app, multiprocess=False):
        self.app, self.multiprocess = app, multiprocess

    def __call__(self, request):
        environ = build_environ(request, self.multiprocess)
        state, written = {}, []

        def start_response(status, headers, exc_info=None):
            if state and not exc_info:
                raise AssertionError("start_response called twice without exc_info")
            # Nothing is sent before the application is done, so an error
            # page may always replace what was started.
            _server.status_line(status)
            state["status"], state["headers"] = status, [(str(k), str(v)) for k, v in headers]
            return written.append

        result = self.app(environ, start_response)
        close = getattr(result, "close", None)
        try:
            if isinstance(result, FileWrapper):
                first, rest = b"", iter(())
            else:
                rest = iter(result)
                first = b""
                for first in rest:
                    if first:
                        break
            if not state:
                raise AssertionError("the application did not call start_response")
        except BaseException:
            environ["wsgi.input"].close()
            if close:
                close()
            raise

        def finish():
            environ["wsgi.input"].close()
            if close:
                close()

        reply = Reply(_Body(written, first, rest, result), state["status"], state["headers"], close=finish,
                      streamed=request.stream_allowed and _length_unknown(result, state["headers"]))
        return reply


class _Server(_server.Server):
    def _render(self, reply):
        if not isinstance(reply.body, _Body):
            return super()._render(reply)
        out = _server.ReplyBuffer(self.reply_dir, self.file_threshold)
        try:
            out.write(reply.head())
            _render_body(reply, out)
        except BaseException:
            out.discard()
            raise
        return out

    def take_waiting(self, limit):
        """Answers the connections that the system has completed on the
        listening socket and nobody has taken (at most limit of them):
        closing the socket would reset them."""
        for _ in range(limit):
            try:
                conn, address = self.socket.accept()
            except (BlockingIOError, InterruptedError):
                return
            except OSError:
                return
            self.serve_connection(conn, address)


def make_server(app, host="127.0.0.1", port=9000, multiprocess=False, **options):
    """A cgirelay Server running the WSGI application app; options as for
    cgirelay.server.Server (listener: a listening socket shared with other
    processes)."""
    return _Server(Bridge(app, multiprocess), host, port, **options)


# ---------------------------------------------------------------------------
# Stopping without dropping a request

# How long a worker may take to import the application and start serving.
WORKER_START_SECONDS = 60.0
# After new connections are refused, a handshake already under way still
# completes within a round trip: wait this long before the last ones.
_HANDSHAKE_SECONDS = 0.1
# The longest wait for the listen queue to empty before stopping.
_QUEUE_SECONDS = 5.0

# A socket filter (classic BPF) that drops a TCP segment with SYN set and
# ACK clear, the first of a new connection, and lets every other one pass:
# load the flags byte, keep SYN and ACK, compare with SYN alone.
_SYN_DROP = ((0x30, 0, 0, 13), (0x54, 0, 0, 0x12), (0x15, 0, 1, 0x02), (0x06, 0, 0, 0),
             (0x06, 0, 0, 0xFFFFFFFF))
_SO_ATTACH_FILTER = 26


def refuse_new_connections(sock):
    """From now on no new connection completes on the listening TCP socket
    sock, while those already made or under way still do. A client tries
    again a second later, finds the port closed and goes to another server
    (the gateway's "failover"), or reaches this one started again; without
    this, the connections that arrive between the last accept and the close
    would be reset after the gateway had sent its request. Returns whether
    the filter is in place."""
    if sock.family not in (socket.AF_INET, socket.AF_INET6):
        return False
    try:
        import ctypes
        code = ctypes.create_string_buffer(b"".join(struct.pack("=HBBI", *op) for op in _SYN_DROP))
        prog = struct.pack("@HP", len(_SYN_DROP), ctypes.addressof(code))
        sock.setsockopt(socket.SOL_SOCKET, _SO_ATTACH_FILTER, prog)
        return True
    except (OSError, ImportError) as e:
        log.warning("new connections cannot be held off while stopping (%s): a request that "
                    "arrives at the last moment may be reset", e)
        return False


def _queued(sock):
    """Connections waiting in the listen queue of a TCP socket (the kernel
    reports it as tcpi_unacked of a listening socket); 0 when unknown."""
    try:
        return struct.unpack_from("=I", sock.getsockopt(socket.IPPROTO_TCP, socket.TCP_INFO, 104), 24)[0]
    except (OSError, struct.error):
        return 0


def close_gently(sock):
    """Holds new connections off the listening socket sock and waits (for a
    bounded time) until those already made have been taken by its servers."""
    if not refuse_new_connections(sock):
        return
    time.sleep(_HANDSHAKE_SECONDS)
    deadline = time.monotonic() + _QUEUE_SECONDS
    while _queued(sock) and time.monotonic() < deadline:
        time.sleep(0.02)


def _wait_for_reply_files(folder, seconds):
    """A private reply folder is removed at the end: first give the gateways
    the time to copy the replies sent last (each deletes its file)."""
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        try:
            if not os.listdir(folder):
                return
        except OSError:
            return
        time.sleep(0.05)


def serve(server, *, shared=False, stop_signals=(signal.SIGTERM, signal.SIGINT), ready=None):
    """Runs server until one of stop_signals, then stops it without dropping
    a request: no new connection is let in (unless the socket is shared with
    other processes, which go on serving), the ones made are taken, and the
    requests in hand are answered within their time limits. ready() is
    called once the signals are handled. Closes server."""
    stopping = threading.Event()

    def stop_gently():
        if not shared:
            close_gently(server.socket)
        server.shutdown()

    def on_stop(signum, frame):
        if not stopping.is_set():
            stopping.set()
            threading.Thread(target=stop_gently, daemon=True).start()

    for sig in stop_signals:
        signal.signal(sig, on_stop)
    with server:
        if ready:
            ready()
        server.serve_forever()
        if not shared:
            # Connections made before new ones were held off, or all of them
            # where that cannot be done (a Unix socket): they would be reset
            # when the socket closes. A shared socket stays open in the
            # processes that go on serving.
            server.take_waiting(_server.DEFAULT_THREADS * 8)
        if server._own_reply_dir:
            _wait_for_reply_files(server.reply_dir, 5.0)
        if shared:
            server.socket.close()


# ---------------------------------------------------------------------------
# Workers

def _die_with_parent(parent):
    """A worker whose supervisor is gone (even by SIGKILL) stops as on
    SIGTERM instead of serving on, out of reach of any reload or stop."""
    try:
        import ctypes
        libc = ctypes.CDLL(None, use_errno=True)
        libc.prctl(1, int(signal.SIGTERM), 0, 0, 0)  # PR_SET_PDEATHSIG
    except (OSError, AttributeError):
        pass
    if os.getppid() != parent:
        raise SystemExit(0)


def _worker(args, options, listener, ready_fd, parent):
    """A worker process: imports the application afresh, then serves on the
    supervisor's socket until SIGTERM."""
    signal.set_wakeup_fd(-1)
    # The supervisor alone answers Ctrl-C and SIGHUP (a terminal sends them
    # to the whole group); it stops and replaces workers with SIGTERM.
    signal.signal(signal.SIGINT, signal.SIG_IGN)
    signal.signal(signal.SIGHUP, signal.SIG_IGN)
    signal.signal(signal.SIGCHLD, signal.SIG_DFL)
    signal.signal(signal.SIGTERM, signal.SIG_DFL)
    _die_with_parent(parent)
    app = _server.load_object(args.app)
    server = make_server(app, multiprocess=True, listener=listener, **options)

    def ready():
        os.write(ready_fd, b"1")
        os.close(ready_fd)

    serve(server, shared=True, stop_signals=(signal.SIGTERM,), ready=ready)


class _Supervisor:
    """Holds the listening socket and keeps args.workers worker processes
    serving on it: restarts one that dies, replaces them all with fresh ones
    on SIGHUP, stops them all cleanly on SIGTERM or SIGINT."""

    def __init__(self, args, options):
        self.args, self.options = args, options
        # While it listens, no other socket of any account can bind the
        # port, whichever workers come and go.
        self.listener = _server.create_or_exit(
            _server.Listener, args.host, args.port, unix=options.pop("unix"),
            unix_mode=options.pop("unix_mode"), unix_group=options.pop("unix_group"))
        self.serving = {}    # pid -> start time: the workers of the current code
        self.retiring = set()  # replaced workers finishing what they hold
        self.stop_requested = self.reload_requested = False

    def _start(self, count):
        """Starts count workers; returns the pids of those that are serving
        (the others have been told to go)."""
        pending = []
        for _ in range(count):
            r, w = os.pipe()
            pid = os.fork()
            if pid == 0:
                os.close(r)
                code = 1
                try:
                    _worker(self.args, self.options, self.listener, w, self.parent)
                    code = 0
                except SystemExit as e:
                    code = e.code if isinstance(e.code, int) else 1
                except BaseException:
                    log.exception("worker failed")
                finally:
                    os._exit(code)
            os.close(w)
            pending.append((pid, r))
        started, deadline = [], time.monotonic() + WORKER_START_SECONDS
        for pid, r in pending:
            ok = False
            try:
                ready, _, _ = select.select([r], [], [], max(0.0, deadline - time.monotonic()))
                ok = bool(ready) and os.read(r, 1) == b"1"
            finally:
                os.close(r)
            if ok:
                started.append(pid)
            else:
                self._signal(pid, signal.SIGKILL)
                self.retiring.add(pid)
        return started

    @staticmethod
    def _signal(pid, sig):
        try:
            os.kill(pid, sig)
        except ProcessLookupError:
            pass

    def _reap(self):
        while True:
            try:
                pid, status = os.waitpid(-1, os.WNOHANG)
            except ChildProcessError:
                return
            if pid == 0:
                return
            if pid in self.retiring:
                self.retiring.discard(pid)
                continue
            started = self.serving.pop(pid, None)
            if started is None or self.stop_requested:
                continue
            log.warning("worker %d ended (status %d); starting another", pid, status)
            if time.monotonic() - started < 1:
                time.sleep(1)  # a worker that dies at once must not spin
            for new in self._start(1):
                self.serving[new] = time.monotonic()

    def _reload(self):
        log.info("reload: starting %d workers with the application imported afresh", self.args.workers)
        new = self._start(self.args.workers)
        if len(new) < self.args.workers:
            log.error("reload failed: a new worker did not start; the running workers go on")
            for pid in new:
                self._signal(pid, signal.SIGTERM)
                self.retiring.add(pid)
            return
        old = list(self.serving)
        self.serving = {pid: time.monotonic() for pid in new}
        for pid in old:
            self._signal(pid, signal.SIGTERM)
            self.retiring.add(pid)
        log.info("reload: %d new workers serving, %d old ones finish what they hold", len(new), len(old))

    def _stop(self):
        # Nobody accepts on the socket once the workers are gone: first hold
        # new connections off and let the workers take the ones made.
        if self.serving:
            close_gently(self.listener.socket)
        self.listener.close()
        children = set(self.serving) | self.retiring
        for pid in children:
            self._signal(pid, signal.SIGTERM)
        # The workers answer what they hold within its time limits.
        deadline = time.monotonic() + 2 * self.args.timeout + 15
        while children and time.monotonic() < deadline:
            for pid in list(children):
                try:
                    done, _ = os.waitpid(pid, os.WNOHANG)
                except ChildProcessError:
                    done = pid
                if done:
                    children.discard(pid)
            time.sleep(0.05)
        for pid in children:
            log.warning("worker %d did not stop in time; killed", pid)
            self._signal(pid, signal.SIGKILL)
            try:
                os.waitpid(pid, 0)
            except ChildProcessError:
                pass

    def run(self):
        self.parent = os.getpid()
        wake_r, wake_w = os.pipe()
        os.set_blocking(wake_r, False)
        os.set_blocking(wake_w, False)

        def on_stop(signum, frame):
            self.stop_requested = True

        def on_reload(signum, frame):
            self.reload_requested = True

        signal.signal(signal.SIGTERM, on_stop)
        signal.signal(signal.SIGINT, on_stop)
        signal.signal(signal.SIGHUP, on_reload)
        signal.signal(signal.SIGCHLD, lambda *_: None)
        signal.set_wakeup_fd(wake_w)
        try:
            started = self._start(self.args.workers)
            self.serving = {pid: time.monotonic() for pid in started}
            if len(started) < self.args.workers:
                raise SystemExit("a worker did not start")
            if self.args.port_file and self.listener.port is not None:
                _server.write_port_file(self.args.port_file, self.listener.port)
            log.info("WSGI bridge listening on %s with %d workers, replies in %s", self.listener.describe(),
                     self.args.workers, self.options["reply_dir"])
            while not self.stop_requested:
                if self.reload_requested:
                    self.reload_requested = False
                    self._reload()
                self._reap()
                if self.stop_requested or self.reload_requested:
                    continue
                select.select([wake_r], [], [], 1.0)
                try:
                    while os.read(wake_r, 512):
                        pass
                except BlockingIOError:
                    pass
        finally:
            self._stop()
            signal.set_wakeup_fd(-1)
            os.close(wake_r)
            os.close(wake_w)


def _run_workers(args):
    options = _server.server_options(args)
    own_dir = options["reply_dir"] is None
    if own_dir:
        options["reply_dir"] = _server.private_folder(args.reply_group)
    try:
        _Supervisor(args, options).run()
    finally:
        if own_dir:
            import shutil
            _wait_for_reply_files(options["reply_dir"], 5.0)
            shutil.rmtree(options["reply_dir"], ignore_errors=True)


def main(argv=None):
    p = argparse.ArgumentParser(prog="python3 -m cgirelay.wsgi",
                                description="Runs a WSGI application behind the cgirelay gateway.")
    _server.add_server_arguments(p)
    p.add_argument("--workers", type=int, help="run N worker processes on one listening socket under a "
                   "supervisor, which restarts a worker that dies and on SIGHUP replaces them all with "
                   "fresh ones that import the application again (default: one process, no reload)")
    p.add_argument("app", help="module:name of the WSGI application")
    args = p.parse_args(argv)
    logging.basicConfig(level=args.log_level.upper(), format="%(asctime)s %(name)s: %(message)s")
    if args.workers is not None:
        if args.workers < 1:
            raise SystemExit("--workers must be 1 or more")
        module, _, name = args.app.partition(":")
        if not module or not name:
            raise SystemExit("expected module:name, got %r" % args.app)
        # The supervisor never imports the application, so that each worker
        # it starts imports the code as it is on disk now.
        _run_workers(args)
        return
    app = _server.load_object(args.app)
    server = _server.create_or_exit(make_server, app, args.host, args.port, **_server.server_options(args))
    # One process cannot take up new code without a gap: a SIGHUP is logged
    # and otherwise ignored, instead of ending the server.
    signal.signal(signal.SIGHUP, lambda *_: log.warning("reload needs --workers (1 or more); "
                                                         "SIGHUP ignored"))

    def ready():
        if args.port_file and server.port is not None:
            _server.write_port_file(args.port_file, server.port)
        log.info("WSGI bridge listening on %s, replies in %s", server.listener.describe(), server.reply_dir)

    serve(server, ready=ready)


if __name__ == "__main__":
    main()
