"""Request bodies as a browser sends them, for the process tests: multipart
forms with text fields and files, and the CGI variables that announce them;
and what a progress poll's answer begins with."""

BOUNDARY = "----cgirelayTestQ7w9"
POLL_HEAD = b"Content-Type: text/plain;charset=UTF-8\n\n"


def _bytes(text):
    return text.encode() if isinstance(text, str) else text


def part(headers, data, boundary=BOUNDARY):
    """One part: its delimiter, the header lines as given (str or bytes),
    the blank line and the data (str or bytes)."""
    out = b"--" + _bytes(boundary) + b"\r\n"
    for line in headers:
        out += _bytes(line) + b"\r\n"
    return out + b"\r\n" + _bytes(data) + b"\r\n"


def field_part(name, value, *extra_headers, boundary=BOUNDARY):
    """A text field's part; extra_headers follow its Content-Disposition."""
    return part([b'Content-Disposition: form-data; name="' + _bytes(name) + b'"', *extra_headers],
                value, boundary)


def file_part(name, filename, data, content_type="application/octet-stream", boundary=BOUNDARY):
    """A file's part. content_type "" sends an empty Content-Type line, None
    none at all."""
    headers = [b'Content-Disposition: form-data; name="' + _bytes(name) + b'"; filename="'
               + _bytes(filename) + b'"']
    if content_type is not None:
        headers.append(b"Content-Type:" + (b" " + _bytes(content_type) if content_type else b""))
    return part(headers, data, boundary)


def join_parts(parts, boundary=BOUNDARY):
    """The body of the given parts and the closing delimiter."""
    return b"".join(parts) + b"--" + _bytes(boundary) + b"--\r\n"


def multipart(fields=(), files=(), boundary=BOUNDARY):
    """A body of fields then files, in order: (name, value) pairs are text
    fields, (name, filename, bytes) triples are file parts, in either list."""
    return join_parts([file_part(*item, boundary=boundary) if len(item) == 3
                       else field_part(*item, boundary=boundary)
                       for item in list(fields) + list(files)], boundary)


def post_env(body, boundary=BOUNDARY):
    return {"REQUEST_METHOD": "POST", "CONTENT_LENGTH": str(len(body)),
            "CONTENT_TYPE": f"multipart/form-data; boundary={boundary}"}
