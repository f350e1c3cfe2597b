#!/usr/bin/env python3
"""An example script server for cgirelay: answers every request with an HTML
page showing what arrived. Start from this file to write your own; the frame,
the request document and the replies are handled by the cgirelay package
(python/cgirelay, standard library only; its server module's docstring
describes the wire format).

    python3 examples/script_server.py [--host 127.0.0.1] [--port 9000]
        [--port-file F] [--reply-dir DIR | --reply-group GROUP] [--work-dir DIR]

--reply-dir   the folder for file replies: the gateway's user must be able to
              read and delete there, other accounts must not get in (see
              docs/script-servers.md). Default: a new private folder, removed at exit.
--work-dir    the gateway's work directory: a request sent as a file
              reference (no "remote address" setting) is read only from
              there, and refused without this option. Only its owner (the
              web server's user) may then connect.

The other options (--unix PATH for a Unix-domain socket, --allow-user,
--allow-from, limits) are those of python3 -m cgirelay.server: see
docs/script-servers.md.

Add reply=file to the query string (http://127.0.0.1:8080/cgi-bin/cgirelay?
reply=file) to get the page as a file reply instead of a text reply.
"""

import html
import os
import sys

try:
    from cgirelay import server
except ImportError:  # run from a checkout
    sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "python"))
    from cgirelay import server


def render_page(request):
    """An HTML page (str) showing the request."""
    esc = lambda v: html.escape(str(v))

    def table(title, rows):
        cells = "".join(f"<tr><th>{esc(k)}</th><td>{v}</td></tr>" for k, v in rows)
        return f"<h2>{esc(title)}</h2><table>{cells or '<tr><td>(none)</td></tr>'}</table>"

    fields = [(name, ", ".join(esc(v.hex() + " (bytes)" if isinstance(v, bytes) else v) for v in values))
              for name, values in request.fields.items()]
    uploads = []
    for name, files in request.files.items():
        for f in files:
            size = os.path.getsize(f.path) if f.path and os.path.exists(f.path) else 0
            uploads.append((name, f"{esc(f.filename)} ({esc(f.content_type)}, {size} bytes)"))
    return ("<!DOCTYPE html><html><head><meta charset='utf-8'><title>cgirelay request</title>"
            "<style>body{font-family:sans-serif}th{text-align:left;padding-right:1em}</style>"
            "</head><body><h1>Your request reached the script server</h1>"
            + table("Form fields", fields)
            + table("Cookies", [(k, esc(v)) for k, v in request.cookies.items()])
            + table("Uploaded files", uploads)
            + table("Environment", [(k, esc(v)) for k, v in request.env.items()])
            + "</body></html>\n")


def handle(request):
    reply = server.Reply.html(render_page(request))
    reply.file_reply = "reply=file" in request.query_string.split("&")
    return reply


if __name__ == "__main__":
    server.main(handler=handle, description=__doc__.split("\n")[0])
