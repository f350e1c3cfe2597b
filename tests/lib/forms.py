"""Request bodies as a browser sends them, for the process tests: multipart
forms with text fields and files, and the CGI variables that announce them;
and what a progress poll's answer begins with."""

BOUNDARY = "----cgirelayTestQ7w9"
POLL_HEAD = b"Content-Type: text/plain;charset=UTF-8\n\n"


def multipart(fields=(), files=(), boundary=BOUNDARY):
    """A body of fields then files, in order: (name, value) pairs are text
    fields, (name, filename, bytes) triples are file parts, in either list."""
    out = b""
    for item in list(fields) + list(files):
        out += b"--" + boundary.encode() + b"\r\n"
        if len(item) == 3:
            name, filename, data = item
            out += (f'Content-Disposition: form-data; name="{name}"; filename="{filename}"\r\n'
                    "Content-Type: application/octet-stream\r\n\r\n").encode()
        else:
            name, data = item
            out += f'Content-Disposition: form-data; name="{name}"\r\n\r\n'.encode()
            data = data.encode() if isinstance(data, str) else data
        out += data + b"\r\n"
    return out + b"--" + boundary.encode() + b"--\r\n"


def post_env(body, boundary=BOUNDARY):
    return {"REQUEST_METHOD": "POST", "CONTENT_LENGTH": str(len(body)),
            "CONTENT_TYPE": f"multipart/form-data; boundary={boundary}"}
