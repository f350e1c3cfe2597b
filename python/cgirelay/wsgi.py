"""Runs a WSGI application behind the cgirelay gateway.

    python3 -m cgirelay.wsgi [--host H] [--port P] [--workers N] module:app

The gateway parses each request into its document; this bridge turns the
document back into a WSGI environ and the application's answer into the
gateway's reply:

- the environ holds the CGI variables of "CGI-env" (with the gateway's
  setting "all headers", every HTTP_* header and CONTENT_TYPE, HTTPS...);
  HTTP_COOKIE is rebuilt from the cookies when the header itself is absent;
- wsgi.input is rebuilt: the fields of a POST URL-encoded, or multipart with
  the upload files streamed from the gateway's temporary files; the text/xml
  body; or the file of another body (the gateway's setting "body");
- the status, headers and body go back as the CGI response, as a file reply
  when longer than --file-threshold, so large and binary bodies pass
  unchanged.

--workers N runs N processes on the one port (SO_REUSEPORT): a Python process
runs on one core at a time.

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
import signal
import sys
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
    # As browsers write names in a multipart body: a quote and line breaks
    # escaped, the rest UTF-8.
    return text.replace("\r", "%0D").replace("\n", "%0A").replace('"', "%22").encode("utf-8")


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


def _body(request):
    """(content type or None, pieces) of wsgi.input for a request."""
    if request.body is not None:
        return request.body.content_type or None, [(request.body.open, int(request.body.length or 0))]
    if request.xml is not None:
        ctype = request.env.get("CONTENT_TYPE") or "text/xml"
        return ctype, [request.xml.encode("utf-8")]
    ctype = request.env.get("CONTENT_TYPE", "")
    if request.files or ctype.split(";")[0].strip().lower() == "multipart/form-data":
        return _multipart(request)
    if request.method.upper() in ("GET", "HEAD"):
        # The fields came from the query string, which stays in QUERY_STRING.
        return None, []
    if request.fields or ctype.split(";")[0].strip().lower() == "application/x-www-form-urlencoded":
        pairs = [(n, v) for n, v in request.items]
        return "application/x-www-form-urlencoded", [urllib.parse.urlencode(pairs).encode("ascii")]
    return None, []


def build_environ(request, multiprocess=False):
    """The WSGI environ of a Request."""
    env = {k: _native(v) for k, v in request.env.items() if _CGI_NAME.match(k)}
    if "HTTP_COOKIE" not in env and request.cookies:
        env["HTTP_COOKIE"] = _native("; ".join("%s=%s" % kv for kv in request.cookies.items()))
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

        reply = Reply(_Body(written, first, rest, result), state["status"], state["headers"], close=finish)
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


def make_server(app, host="127.0.0.1", port=9000, multiprocess=False, **options):
    """A cgirelay Server running the WSGI application app."""
    return _Server(Bridge(app, multiprocess), host, port, **options)


def _worker(app, args, options, ready_fd):
    server = make_server(app, args.host, args.port, multiprocess=True, reuse_port=True, **options)
    os.write(ready_fd, b"1")
    os.close(ready_fd)
    _server._stop_on_sigterm()
    with server:
        try:
            server.serve_forever()
        except KeyboardInterrupt:
            pass


def _run_workers(app, args):
    """N processes, each with its own listening socket on the port."""
    options = _server.server_options(args)
    own_dir = options["reply_dir"] is None
    if own_dir:
        options["reply_dir"] = _server.private_folder(args.reply_group)
    # Keeps the port for the workers (and picks it for --port 0); it never
    # listens, so it takes no connections.
    import socket
    holder = socket.socket()
    holder.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEPORT, 1)
    holder.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    holder.bind((args.host, args.port))
    args.port = holder.getsockname()[1]
    children = {}
    stopping = False

    def spawn():
        r, w = os.pipe()
        pid = os.fork()
        if pid == 0:
            os.close(r)
            signal.signal(signal.SIGTERM, signal.SIG_DFL)
            signal.signal(signal.SIGINT, signal.SIG_DFL)
            code = 0
            try:
                options_child = dict(options)
                _worker(app, args, options_child, w)
            except SystemExit as e:
                code = e.code if isinstance(e.code, int) else 0
            except BaseException:
                log.exception("worker failed")
                code = 1
            finally:
                os._exit(code)
        os.close(w)
        ok = os.read(r, 1) == b"1"
        os.close(r)
        children[pid] = time.monotonic()
        return ok

    def stop(*_):
        nonlocal stopping
        stopping = True
        for pid in list(children):
            try:
                os.kill(pid, signal.SIGTERM)
            except ProcessLookupError:
                pass

    signal.signal(signal.SIGTERM, stop)
    signal.signal(signal.SIGINT, stop)
    try:
        for _ in range(args.workers):
            if not spawn():
                raise SystemExit("a worker did not start")
        if args.port_file:
            _server.write_port_file(args.port_file, args.port)
        log.info("WSGI bridge listening on %s:%d with %d workers, replies in %s", args.host, args.port,
                 args.workers, options["reply_dir"])
        while children:
            try:
                pid, status = os.wait()
            except ChildProcessError:
                break
            except InterruptedError:
                continue
            started = children.pop(pid, None)
            if started is None or stopping:
                continue
            log.warning("worker %d ended (status %d); starting another", pid, status)
            if time.monotonic() - started < 1:
                time.sleep(1)  # a worker that dies at once must not spin
            if not stopping:
                spawn()
    finally:
        stop()
        for pid in list(children):
            try:
                os.waitpid(pid, 0)
            except ChildProcessError:
                pass
        holder.close()
        if own_dir:
            import shutil
            shutil.rmtree(options["reply_dir"], ignore_errors=True)


def main(argv=None):
    p = argparse.ArgumentParser(prog="python3 -m cgirelay.wsgi",
                                description="Runs a WSGI application behind the cgirelay gateway.")
    _server.add_server_arguments(p)
    p.add_argument("--workers", type=int, default=1, help="processes sharing the port (1)")
    p.add_argument("app", help="module:name of the WSGI application")
    args = p.parse_args(argv)
    logging.basicConfig(level=args.log_level.upper(), format="%(asctime)s %(name)s: %(message)s")
    app = _server.load_object(args.app)
    if args.workers < 1:
        raise SystemExit("--workers must be 1 or more")
    if args.workers == 1:
        server = make_server(app, args.host, args.port, **_server.server_options(args))
        _server.serve(server, args.host, args.port_file, "WSGI bridge")
    else:
        _run_workers(app, args)


if __name__ == "__main__":
    main()
