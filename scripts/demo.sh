#!/usr/bin/env bash
# The demo, in one command from a fresh clone on Debian 12:
#
#   bash scripts/demo.sh          installs the packages, builds cgirelay, starts
#                                 the example script server and lighttpd on
#                                 127.0.0.1 (port 8080, or a free one when 8080
#                                 is taken), sends one request with curl, and
#                                 leaves both servers running
#   bash scripts/demo.sh stop     stops the two servers again
#
# Everything it makes is under out/demo/ (not tracked by git).
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
dir=$root/out/demo
build=$root/build-demo

# Stops a server started here, by the pid recorded for it, and only if that
# process is still the one we started.
stop_one() {
  local pidfile=$1 pattern=$2 pid
  [[ -f $pidfile ]] || return 0
  pid=$(cat "$pidfile")
  if [[ -n $pid ]] && tr '\0' ' ' <"/proc/$pid/cmdline" 2>/dev/null | grep -q -- "$pattern"; then
    kill "$pid" 2>/dev/null || true
    for _ in $(seq 50); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
  fi
  rm -f "$pidfile"
}

stop_all() {
  stop_one "$dir/lighttpd.pid" "$dir/lighttpd.conf"
  stop_one "$dir/script-server.pid" "examples/script_server.py"
}

if [[ ${1:-} == stop ]]; then
  stop_all
  echo "demo servers stopped"
  exit 0
fi

stop_all  # a second run starts afresh

echo "== installing packages (scripts/install-deps.sh demo)"
bash scripts/install-deps.sh demo

echo "== building cgirelay"
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release -DCGIRELAY_TESTS=OFF >/dev/null
cmake --build "$build" --target cgirelay -j "$(nproc 2>/dev/null || echo 2)" >/dev/null

# Port 8080 on 127.0.0.1 unless something holds it; then any free port.
web_port=$(python3 - <<'PY'
import socket
s = socket.socket()
try:
    s.bind(("127.0.0.1", 8080))
except OSError:
    s.bind(("127.0.0.1", 0))
print(s.getsockname()[1])
PY
)

mkdir -p "$dir"
rm -f "$dir/script-port"
echo "== starting the example script server"
setsid python3 "$root/examples/script_server.py" --host 127.0.0.1 --port 0 \
  --port-file "$dir/script-port" --reply-dir "$dir/replies" \
  >"$dir/script-server.log" 2>&1 </dev/null &
echo $! >"$dir/script-server.pid"
mkdir -p "$dir/replies"
for _ in $(seq 100); do [[ -s $dir/script-port ]] && break; sleep 0.05; done
[[ -s $dir/script-port ]] || { cat "$dir/script-server.log" >&2; echo "script server did not start" >&2; exit 1; }
script_port=$(cat "$dir/script-port")

bash scripts/demo-layout.sh "$dir" "$build/cgirelay" "$web_port" "$script_port"

echo "== starting lighttpd on 127.0.0.1:$web_port"
# lighttpd writes its own pid file (server.pid-file) when it has started.
rm -f "$dir/lighttpd.pid"
setsid lighttpd -D -f "$dir/lighttpd.conf" >"$dir/lighttpd.log" 2>&1 </dev/null &
url=http://127.0.0.1:$web_port
for _ in $(seq 100); do curl -s -o /dev/null "$url/" && break; sleep 0.05; done

echo "== one request: curl -i '$url/cgi-bin/cgirelay?greeting=hello&name=world'"
curl -sS -i "$url/cgi-bin/cgirelay?greeting=hello&name=world"
echo
echo "== the demo is running"
echo "open:  $url/"
echo "stop:  bash scripts/demo.sh stop"
