"""A small Flask application, run behind the gateway by the WSGI bridge in the
end-to-end tests, the browser test and bench/webapp.sh. It is also a plain
CGI program (the benchmark's peer): run as a script, it answers one request
with wsgiref's CGIHandler.

Routes (under the gateway's script name, e.g. /cgi-bin/app):
    /                 a page with an upload form and a fetch() of JSON
    /hello?name=N     a small JSON answer
    /form             POST name=N: sets the cookie "name", redirects to /greet
    /greet            greets the cookie's name
    /upload           POST multipart: each file's name, type, size, SHA-256
    /api/echo         POST JSON: the JSON back, with its sum
    /whoami           the Authorization header, or 401
    /image.png        a PNG image (image_png() gives its bytes)
    /download?size=N  N bytes of pattern() (application/octet-stream)
    /boom             an exception: 500
"""

import hashlib
import struct
import zlib

from flask import Flask, abort, jsonify, make_response, redirect, request, url_for

app = Flask(__name__)

PAGE = """<!DOCTYPE html>
<html><head><meta charset="utf-8"><title>Flask behind cgirelay</title>
<style>body{font-family:sans-serif;margin:2em}pre{background:#eee;padding:1em}</style></head>
<body><h1>Flask behind cgirelay</h1>
<form id="upload" method="post" action="%(upload)s" enctype="multipart/form-data">
<p><input type="text" name="note" value="from the browser">
<input type="file" id="files" name="files" multiple> <button id="send">Upload</button></p></form>
<pre id="upload-out">no upload yet</pre>
<p><button id="fetch">fetch() JSON</button></p>
<pre id="fetch-out">nothing fetched yet</pre>
<script>
async function answer(r) {
  const text = await r.text();
  try { return {status: r.status, json: JSON.parse(text)}; } catch (e) { return {status: r.status, text}; }
}
document.getElementById("fetch").addEventListener("click", async () => {
  const r = await fetch("%(echo)s", {method: "POST", headers: {"Content-Type": "application/json"},
                                      body: JSON.stringify({numbers: [1, 2, 3.5], text: "gr\\u00fc\\u00dfe"})});
  window.fetchResult = await answer(r);
  document.getElementById("fetch-out").textContent = JSON.stringify(window.fetchResult, null, 1);
});
document.getElementById("upload").addEventListener("submit", async (e) => {
  e.preventDefault();
  const r = await fetch(e.target.action, {method: "POST", body: new FormData(e.target)});
  window.uploadResult = await answer(r);
  document.getElementById("upload-out").textContent = JSON.stringify(window.uploadResult, null, 1);
});
</script></body></html>
"""


def pattern(size):
    """size bytes, every byte value, not repeating within a megabyte."""
    block = hashlib.sha256(b"cgirelay").digest() * 32768  # 1 MiB
    whole, rest = divmod(size, len(block))
    return block * whole + block[:rest]


def image_png():
    """A 64x64 RGB PNG whose pixels hold every byte value."""
    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data))
    rows = b"".join(b"\0" + bytes((x * 3 + y * 64 + c) % 256 for x in range(64) for c in range(3))
                    for y in range(64))
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", 64, 64, 8, 2, 0, 0, 0))
            + chunk(b"IDAT", zlib.compress(rows)) + chunk(b"IEND", b""))


@app.route("/")
def index():
    return PAGE % {"upload": url_for("upload"), "echo": url_for("echo")}


@app.route("/hello")
def hello():
    return jsonify(hello=request.args.get("name", "world"), args=request.args.to_dict(flat=False),
                   host=request.host, path=request.path, script_root=request.script_root)


@app.route("/form", methods=["POST"])
def form():
    response = redirect(url_for("greet"), code=303)
    response.set_cookie("name", request.form["name"], path="/")
    return response


@app.route("/greet")
def greet():
    return "Hello again, %s!\n" % request.cookies.get("name", "stranger"), 200, {"Content-Type": "text/plain"}


@app.route("/upload", methods=["POST"])
def upload():
    files = []
    for name, f in request.files.items(multi=True):
        data = f.read()
        files.append({"field": name, "filename": f.filename, "content_type": f.mimetype, "size": len(data),
                      "sha256": hashlib.sha256(data).hexdigest()})
    return jsonify(fields=request.form.to_dict(flat=False), files=files)


@app.route("/api/echo", methods=["POST"])
def echo():
    data = request.get_json()
    numbers = data.get("numbers", []) if isinstance(data, dict) else []
    return jsonify(received=data, sum=sum(numbers), content_type=request.content_type)


@app.route("/signed", methods=["POST"])
def signed():
    # As a webhook checks a signature: over the body as the client sent it,
    # read before the form is parsed.
    data = request.get_data(cache=True)
    return jsonify(sha256=hashlib.sha256(data).hexdigest(), length=len(data),
                   content_type=request.content_type, form=request.form.to_dict(flat=False))


@app.route("/whoami")
def whoami():
    auth = request.headers.get("Authorization")
    if not auth:
        response = make_response("who are you?\n", 401)
        response.headers["WWW-Authenticate"] = 'Bearer realm="test"'
        return response
    return jsonify(authorization=auth, user=request.authorization.username if request.authorization else None)


@app.route("/image.png")
def image():
    return image_png(), 200, {"Content-Type": "image/png"}


@app.route("/download")
def download():
    size = int(request.args.get("size", "1024"))
    block = pattern(1 << 20)

    def chunks():
        left = size
        while left > 0:
            n = min(left, len(block))
            yield block[:n]
            left -= n
    return app.response_class(chunks(), 200, {"Content-Type": "application/octet-stream",
                                              "Content-Length": str(size)})


@app.route("/boom")
def boom():
    raise RuntimeError("the application failed on purpose")


@app.route("/missing")
def missing():
    abort(404)


if __name__ == "__main__":
    from wsgiref.handlers import CGIHandler
    CGIHandler().run(app)
