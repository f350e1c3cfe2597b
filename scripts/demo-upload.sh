#!/usr/bin/env bash
# Adds the upload page with a progress bar to a demo layout made by
# scripts/demo-layout.sh in DIR:
#   DIR/htdocs/upload.html            the page (examples/upload.html)
#   DIR/cgi-bin/progress              a second installation of the gateway,
#   DIR/cgi-bin/progresstemp/         the progress responder ("Progressbar")
#   DIR/progress/                     the progress folder both installations
#                                     name in "Progressbar-Folder"
# and makes lighttpd hand request bodies to the gateway as they arrive, so
# that the progress of an upload can be watched while it runs.
#
# usage: demo-upload.sh DIR BINARY
set -euo pipefail
dir=$1 binary=$2
src=$(cd "$(dirname "$0")/.." && pwd)

mkdir -p "$dir/progress" "$dir/cgi-bin/progresstemp"
install -m 0755 "$binary" "$dir/cgi-bin/progress"
install -m 0644 "$src/examples/upload.html" "$dir/htdocs/upload.html"
python3 - "$dir" <<'PY'
import plistlib, sys
d = sys.argv[1]
folder = d + "/progress"
conf = d + "/cgi-bin/cgirelaytemp/config.plist"
with open(conf, "rb") as f:
    settings = plistlib.load(f)
settings["Progressbar-Folder"] = folder
with open(conf, "wb") as f:
    plistlib.dump(settings, f)
with open(d + "/cgi-bin/progresstemp/config.plist", "wb") as f:
    plistlib.dump({"Progressbar": True, "Progressbar-Folder": folder}, f)
PY
grep -q 'upload.html' "$dir/htdocs/index.html" ||
  sed -i 's|</body>|<p><a href="/upload.html">An upload with a progress bar</a></p>\n</body>|' \
    "$dir/htdocs/index.html"
grep -q '^server.stream-request-body' "$dir/lighttpd.conf" ||
  echo 'server.stream-request-body = 1' >>"$dir/lighttpd.conf"
