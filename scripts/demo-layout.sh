#!/usr/bin/env bash
# Lays out a web server set-up for cgirelay in DIR:
#   DIR/cgi-bin/cgirelay                the program (a copy of BINARY)
#   DIR/cgi-bin/cgirelaytemp/           its work directory, with config.plist
#   DIR/htdocs/index.html               a form to try it from a browser
#   DIR/lighttpd.conf                   lighttpd on 127.0.0.1:WEB_PORT
# config.plist sends every request to the script server on 127.0.0.1:SCRIPT_PORT.
# Used by scripts/demo.sh and by the end-to-end test.
#
# usage: demo-layout.sh DIR BINARY WEB_PORT SCRIPT_PORT
set -euo pipefail
dir=$1 binary=$2 web_port=$3 script_port=$4
src=$(cd "$(dirname "$0")/.." && pwd)

mkdir -p "$dir/cgi-bin/cgirelaytemp" "$dir/htdocs" "$dir/replies"
install -m 0755 "$binary" "$dir/cgi-bin/cgirelay"
cat >"$dir/cgi-bin/cgirelaytemp/config.plist" <<PLIST
<?xml version="1.0" encoding="UTF-8"?>
<!DOCTYPE plist PUBLIC "-//Apple//DTD PLIST 1.0//EN" "http://www.apple.com/DTDs/PropertyList-1.0.dtd">
<plist version="1.0">
<dict>
  <key>remote address</key><string>127.0.0.1</string>
  <key>remote port</key><string>$script_port</string>
  <key>timeout</key><string>20</string>
  <key>debug</key><true/>
</dict>
</plist>
PLIST
cat >"$dir/htdocs/index.html" <<'HTML'
<!DOCTYPE html>
<html><head><meta charset="utf-8"><title>cgirelay demo</title>
<style>body { font-family: sans-serif; max-width: 46em; margin: 2em auto; }</style></head><body>
<h1>cgirelay demo</h1>
<p>Each request below goes from the web server (lighttpd) to cgirelay, which turns it into
one XML property list and sends it to the script server (examples/script_server.py);
the script server's answer comes back through cgirelay to this browser unchanged.</p>
<p><a href="/cgi-bin/cgirelay?greeting=hello&amp;name=world">A GET request</a> ·
<a href="/cgi-bin/cgirelay?reply=file">the same page as a file reply</a></p>
<form method="post" action="/cgi-bin/cgirelay">
<p>A URL-encoded form: <input name="text" value="some text"> <button>Send</button></p></form>
<form method="post" action="/cgi-bin/cgirelay" enctype="multipart/form-data">
<p>An upload: <input type="file" name="upload"> <input name="note" value="a note">
<button>Upload</button></p></form>
</body></html>
HTML
{
  sed -e "s|@DIR@|$dir|g" -e "s|@PORT@|$web_port|g" "$src/examples/lighttpd.conf.in"
  sed -e "s|@CGI_DIR@|$dir/cgi-bin|g" "$src/examples/lighttpd-cgirelay.conf.in"
} >"$dir/lighttpd.conf"
# The upload page with a progress bar and its progress responder.
bash "$src/scripts/demo-upload.sh" "$dir" "$binary"
