"""A WSGI application whose responses stream, run behind the gateway (setting
"streaming") by the WSGI bridge in the end-to-end and browser tests of
streamed replies. No response carries a Content-Length.

Routes (under the gateway's script name, e.g. /cgi-bin/app):
    /events?n=N&ack=DIR   server-sent events 0..N-1. After event i the body
                          waits up to ACK_SECONDS for the file DIR/i, which
                          the client makes once it has event i; an event that
                          had to go without it says "late". So a web server
                          that holds events back shows as late events, not as
                          a slow test.
    /ack?dir=DIR&i=I      makes DIR/I (for a browser, which cannot)
    /ticks?n=N            like Django's StreamingHttpResponse: an object
                          with close() whose iterator yields a line, then
                          waits a second, N times
    /forever?mark=FILE    an event every 0.2 s until the client goes away;
                          close() writes FILE
    /fails                one piece, then an exception
    /page                 the browser test's page (EventSource)
"""

import os
import time
import urllib.parse

ACK_SECONDS = 5.0

EVENT_HEADERS = [("Content-Type", "text/event-stream"), ("Cache-Control", "no-cache"),
                 # nginx passes this response on as it comes (docs/deploy.md).
                 ("X-Accel-Buffering", "no")]

PAGE = """<!DOCTYPE html>
<html><head><meta charset="utf-8"><title>Server-sent events through cgirelay</title></head>
<body><h1>Server-sent events through cgirelay</h1><ol id="events"></ol>
<script>
// Each event is acknowledged once it is here; the server sends the next one
// only then (or, late, after a while).
window.received = [];
window.streamDone = false;
function watch(n, dir) {
  const base = location.pathname.replace(/\\/page$/, "");
  const source = new EventSource(base + "/events?n=" + n + "&ack=" + encodeURIComponent(dir));
  source.onmessage = async (e) => {
    window.received.push({data: e.data, at: performance.now()});
    const li = document.createElement("li");
    li.textContent = e.data;
    document.getElementById("events").appendChild(li);
    await fetch(base + "/ack?dir=" + encodeURIComponent(dir) + "&i=" + e.lastEventId);
    if (window.received.length === n) { source.close(); window.streamDone = true; }
  };
}
</script></body></html>
"""


def _query(environ):
    return dict(urllib.parse.parse_qsl(environ.get("QUERY_STRING", "")))


def _wait_for(path, seconds):
    deadline = time.monotonic() + seconds
    while not os.path.exists(path):
        if time.monotonic() > deadline:
            return False
        time.sleep(0.01)
    return True


def events(n, ack):
    late = False
    for i in range(n):
        yield b"id: %d\ndata: event %d%s\n\n" % (i, i, b" late" if late else b"")
        late = not _wait_for(os.path.join(ack, str(i)), ACK_SECONDS)


class Ticks:
    """A response body as Django's StreamingHttpResponse is one: iterable,
    with close()."""

    def __init__(self, n):
        self.n = n

    def __iter__(self):
        for i in range(self.n):
            if i:
                time.sleep(1)
            yield b"tick %d\n" % i

    def close(self):
        pass


class Forever:
    def __init__(self, mark):
        self.mark = mark

    def __iter__(self):
        for _ in range(3000):  # at most 10 minutes
            yield b"data: again\n\n"
            time.sleep(0.2)

    def close(self):
        with open(self.mark, "w") as f:
            f.write("closed\n")


def fails():
    yield b"one piece\n"
    raise RuntimeError("the application failed half-way")


def app(environ, start_response):
    path, q = environ.get("PATH_INFO", ""), _query(environ)
    if path == "/events":
        start_response("200 OK", EVENT_HEADERS)
        return events(int(q.get("n", "3")), q["ack"])
    if path == "/ack":
        open(os.path.join(q["dir"], q["i"]), "w").close()
        start_response("204 No Content", [])
        return [b""]
    if path == "/ticks":
        start_response("200 OK", [("Content-Type", "text/plain")])
        return Ticks(int(q.get("n", "3")))
    if path == "/forever":
        start_response("200 OK", EVENT_HEADERS)
        return Forever(q["mark"])
    if path == "/fails":
        start_response("200 OK", [("Content-Type", "text/plain")])
        return fails()
    if path == "/page":
        start_response("200 OK", [("Content-Type", "text/html; charset=utf-8")])
        return [PAGE.encode()]
    start_response("404 Not Found", [("Content-Type", "text/plain")])
    return [b"not here\n"]
