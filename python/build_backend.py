"""A build backend for the cgirelay package that needs nothing but the
standard library: it writes the wheel (the cgirelay folder plus its
metadata) and the source archive itself. pip calls it through
pyproject.toml."""

import base64
import hashlib
import io
import os
import tarfile
import zipfile

HERE = os.path.dirname(os.path.abspath(__file__))
NAME, VERSION = "cgirelay", "1.0"
DIST_INFO = "%s-%s.dist-info" % (NAME, VERSION)
SCRIPTS = {"cgirelay-server": "cgirelay.server:main", "cgirelay-wsgi": "cgirelay.wsgi:main"}


def _metadata():
    with open(os.path.join(HERE, "README.md"), encoding="utf-8") as f:
        readme = f.read()
    return ("Metadata-Version: 2.1\nName: %s\nVersion: %s\n"
            "Summary: Script servers and a WSGI bridge for the cgirelay CGI gateway\n"
            "Requires-Python: >=3.9\nDescription-Content-Type: text/markdown\n\n%s" % (NAME, VERSION, readme))


def _sources():
    pkg = os.path.join(HERE, NAME)
    return sorted("%s/%s" % (NAME, n) for n in os.listdir(pkg) if n.endswith(".py"))


def _wheel(wheel_directory, files):
    """Writes a wheel holding files ({archive name: bytes}) and its metadata."""
    name = "%s-%s-py3-none-any.whl" % (NAME, VERSION)
    files = dict(files)
    files[DIST_INFO + "/METADATA"] = _metadata().encode("utf-8")
    files[DIST_INFO + "/WHEEL"] = (b"Wheel-Version: 1.0\nGenerator: cgirelay build_backend\n"
                                   b"Root-Is-Purelib: true\nTag: py3-none-any\n")
    files[DIST_INFO + "/entry_points.txt"] = ("[console_scripts]\n" + "".join(
        "%s = %s\n" % kv for kv in SCRIPTS.items())).encode()
    record = []
    for arc, data in files.items():
        digest = base64.urlsafe_b64encode(hashlib.sha256(data).digest()).rstrip(b"=").decode()
        record.append("%s,sha256=%s,%d" % (arc, digest, len(data)))
    record.append(DIST_INFO + "/RECORD,,")
    files[DIST_INFO + "/RECORD"] = ("\n".join(record) + "\n").encode()
    with zipfile.ZipFile(os.path.join(wheel_directory, name), "w", zipfile.ZIP_DEFLATED) as z:
        for arc, data in files.items():
            z.writestr(arc, data)
    return name


def build_wheel(wheel_directory, config_settings=None, metadata_directory=None):
    files = {}
    for arc in _sources():
        with open(os.path.join(HERE, arc), "rb") as f:
            files[arc] = f.read()
    return _wheel(wheel_directory, files)


def build_editable(wheel_directory, config_settings=None, metadata_directory=None):
    # A path file puts this folder on the module path.
    return _wheel(wheel_directory, {"%s.pth" % NAME: (HERE + "\n").encode()})


def build_sdist(sdist_directory, config_settings=None):
    base = "%s-%s" % (NAME, VERSION)
    name = base + ".tar.gz"
    with tarfile.open(os.path.join(sdist_directory, name), "w:gz") as tar:
        for arc in ["pyproject.toml", "build_backend.py", "README.md"] + _sources():
            tar.add(os.path.join(HERE, arc), "%s/%s" % (base, arc))
        info = ("Metadata-Version: 2.1\nName: %s\nVersion: %s\n" % (NAME, VERSION)).encode()
        ti = tarfile.TarInfo("%s/PKG-INFO" % base)
        ti.size = len(info)
        tar.addfile(ti, io.BytesIO(info))
    return name
