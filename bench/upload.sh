#!/bin/bash
# Throughput and peak memory of large multipart uploads, side by side in one
# run:
#   cat      `cat body | cat > file`: the floor (pipe to disk, no parsing)
#   cgirelay the built gateway parsing the body from a pipe into its
#            temporary file; a script server on loopback answers at once and
#            checks the temporary file's size while the request is open
#   CGI.pm   Perl's CGI.pm (Debian libcgi-pm-perl) parsing the same upload
#            into its own temporary file, when installed
#
# Each body holds a small text field and one file part of SIZE MiB of random
# bytes sprinkled with CR LF, "--" runs and near-delimiters. Rates are MB/s
# (10^6 bytes) of the whole body, the best of RUNS runs; RSS is the peak
# resident size of the parsing process (/usr/bin/time -v).
#
#   bench/upload.sh                       # 100 MiB and 1 GiB, best of 2
#   SIZES="10" RUNS=1 bench/upload.sh     # quick look
#   CGIRELAY_BIN=/path/to/cgirelay bench/upload.sh
#
# Then, when the build has it, bench/multipart_bench (Google Benchmark): the
# parser alone on a 64 MiB body in memory against a plain copy of the same
# bytes (SKIP_CXX=1 leaves it out).
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
root=$(dirname "$here")
BIN=${CGIRELAY_BIN:-$root/build/cgirelay}
SIZES=${SIZES:-"100 1024"}
RUNS=${RUNS:-2}
[ -x "$BIN" ] || { echo "no gateway program at $BIN (set CGIRELAY_BIN)" >&2; exit 1; }
[ -x /usr/bin/time ] || { echo "needs /usr/bin/time (Debian package time)" >&2; exit 1; }

work=$(mktemp -d "${BENCH_TMP:-/tmp}/upload-bench.XXXXXX")
server_pid=
cleanup() {
  [ -n "$server_pid" ] && kill "$server_pid" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

boundary="----cgirelayBench7MA4YWxkTrZu0gW"
largest=0
for s in $SIZES; do [ "$s" -gt "$largest" ] && largest=$s; done
need_kb=$(( (largest * 1024 * 4 + 512 * 1024) ))  # body, three copies, slack
free_kb=$(df -Pk "$work" | awk 'NR==2 {print $4}')
if [ "$free_kb" -lt "$need_kb" ]; then
  echo "not enough space in $work: ${free_kb} kB free, ${need_kb} kB needed" >&2
  exit 1
fi

# The script server: answers every request with a short text at once and
# records the size of each uploaded temporary file it was told about.
cat > "$work/server.py" <<'EOF'
import os, plistlib, socket, struct, sys

def frame(kind, data):
    body = b"dle2" + b"\0" * 4 + kind + struct.pack(">I", len(data)) + data
    if len(data) % 2:
        body += b"\0"
    return struct.pack(">I", len(body) + 4) + body

def read_exact(c, n):
    out = b""
    while len(out) < n:
        chunk = c.recv(n - len(out))
        if not chunk:
            raise EOFError
        out += chunk
    return out

def file_sizes(node, out):
    if isinstance(node, dict):
        for k, v in node.items():
            if k.lower() == "tfilename" and isinstance(v, str) and v:
                out.append(os.path.getsize(v))
            else:
                file_sizes(v, out)
    elif isinstance(node, list):
        for v in node:
            file_sizes(v, out)

sock = socket.socket()
sock.bind(("127.0.0.1", 0))
sock.listen(8)
with open(sys.argv[1] + ".tmp", "w") as f:
    f.write(str(sock.getsockname()[1]))
os.rename(sys.argv[1] + ".tmp", sys.argv[1])
reply = frame(b"utf8", b"Content-Type: text/plain\r\n\r\nstored")
while True:
    c, _ = sock.accept()
    try:
        n = struct.unpack(">I", read_exact(c, 4))[0]
        body = read_exact(c, n - 4)
        size = struct.unpack(">I", body[12:16])[0]
        kind, data = body[8:12], body[16:16 + size]
        if kind == b"fsrf":
            with open(data.rstrip(b"\0"), "rb") as f:
                data = f.read()
        sizes = []
        file_sizes(plistlib.loads(data), sizes)
        with open(sys.argv[2], "w") as f:
            f.write(" ".join(map(str, sizes)))
        c.sendall(reply)
    except Exception as e:
        with open(sys.argv[2], "w") as f:
            f.write("error %r" % e)
    finally:
        c.close()
EOF
python3 "$work/server.py" "$work/port" "$work/seen" &
server_pid=$!
for _ in $(seq 100); do [ -s "$work/port" ] && break; sleep 0.05; done
port=$(cat "$work/port")

# The gateway's installation: its work directory is its own path + "temp/".
mkdir -p "$work/gw/cgirelaytemp"
ln -s "$(readlink -f "$BIN")" "$work/gw/cgirelay"
cat > "$work/gw/cgirelaytemp/config.plist" <<EOF
<?xml version="1.0" encoding="UTF-8"?>
<!DOCTYPE plist PUBLIC "-//Apple//DTD PLIST 1.0//EN" "http://www.apple.com/DTDs/PropertyList-1.0.dtd">
<plist version="1.0"><dict>
<key>remote address</key><string>127.0.0.1</string>
<key>remote port</key><string>$port</string>
<key>debug</key><false/>
</dict></plist>
EOF

# The peer: CGI.pm parses the upload into its temporary file and reports
# the size it stored.
have_cgipm=0
if perl -MCGI -e 1 2>/dev/null; then
  have_cgipm=1
  mkdir -p "$work/perltmp"
  cat > "$work/cgipm.pl" <<'EOF'
use strict;
use CGI;
my $q = CGI->new;
my $fh = $q->upload("f") or die "no upload: " . $q->cgi_error;
my $tmp = $q->tmpFileName(scalar $q->param("f"));
print "Content-Type: text/plain\r\n\r\n", -s $tmp, "\n";
EOF
fi

make_body() {  # size_mib path -> prints the file part's size in bytes
  python3 - "$1" "$2" "$boundary" <<'EOF'
import os, random, sys
mib, path, boundary = int(sys.argv[1]), sys.argv[2], sys.argv[3].encode()
rng = random.Random(1)
pieces = [b"\r\n", b"--", b"\r\n--", b"\r\n--" + boundary[:-1] + b"X", b"-" * 7, b"\r"]
block = bytearray()
raw = os.urandom(8 << 20)
i = 0
while len(block) < (8 << 20):
    step = rng.randrange(64, 512)
    block += raw[i:i + step] + rng.choice(pieces)
    i += step
block = bytes(block[: 8 << 20])
size = mib << 20
with open(path, "wb") as f:
    f.write(b"--" + boundary + b"\r\nContent-Disposition: form-data; name=\"note\"\r\n\r\nbench\r\n")
    f.write(b"--" + boundary + b"\r\nContent-Disposition: form-data; name=\"f\"; filename=\"big.bin\"\r\n"
            b"Content-Type: application/octet-stream\r\n\r\n")
    left = size
    while left > 0:
        n = min(left, len(block))
        f.write(block[:n])
        left -= n
    f.write(b"\r\n--" + boundary + b"--\r\n")
print(size)
EOF
}

now() { date +%s.%N; }

# run NAME BODY CMD...: runs CMD with BODY piped in RUNS times; sets
# best_s (seconds) and rss_kb (peak RSS of the best run).
run() {
  local body=$1; shift
  best_s=
  rss_kb=
  for _ in $(seq "$RUNS"); do
    local t0 t1 s
    t0=$(now)
    cat "$body" | /usr/bin/time -f "%M" -o "$work/time" "$@" > "$work/stdout"
    t1=$(now)
    s=$(echo "$t1 - $t0" | bc -l)
    if [ -z "$best_s" ] || [ "$(echo "$s < $best_s" | bc -l)" = 1 ]; then
      best_s=$s
      rss_kb=$(tail -1 "$work/time")
    fi
    rm -f "$work/out"
  done
}

report() {  # tool size_mib body_bytes
  printf "%-9s %6s MiB %9.3f s %9.0f MB/s %8.1f MB RSS\n" "$1" "$2" "$best_s" \
    "$(echo "$3 / $best_s / 1000000" | bc -l)" "$(echo "$rss_kb / 1024" | bc -l)"
}

command -v bc > /dev/null || { echo "needs bc" >&2; exit 1; }
echo "upload benchmark: best of $RUNS, $(nproc) cores, $(uname -r)"
for size in $SIZES; do
  body="$work/body"
  part=$(make_body "$size" "$body")
  bytes=$(stat -c %s "$body")
  cat "$body" > /dev/null  # warm the page cache for every tool alike

  run "$body" sh -c "cat > '$work/out'"
  report cat "$size" "$bytes"

  rm -f "$work/seen"
  run "$body" env -i PATH="$PATH" REQUEST_METHOD=POST CONTENT_LENGTH="$bytes" \
    CONTENT_TYPE="multipart/form-data; boundary=$boundary" "$work/gw/cgirelay"
  if [ "$(cat "$work/stdout")" != "$(printf 'Content-Type: text/plain\r\n\r\nstored')" ] ||
     [ "$(cat "$work/seen")" != "$part" ]; then
    echo "cgirelay did not deliver the upload: stdout '$(cat "$work/stdout")', sizes '$(cat "$work/seen" 2>/dev/null)'" >&2
    exit 1
  fi
  if ls "$work/gw/cgirelaytemp" | grep -q '^cgic'; then
    echo "cgirelay left temporary files behind" >&2
    exit 1
  fi
  report cgirelay "$size" "$bytes"

  if [ "$have_cgipm" = 1 ]; then
    run "$body" env -i PATH="$PATH" TMPDIR="$work/perltmp" REQUEST_METHOD=POST \
      CONTENT_LENGTH="$bytes" CONTENT_TYPE="multipart/form-data; boundary=$boundary" \
      perl "$work/cgipm.pl"
    if ! grep -q "^$part\$" "$work/stdout"; then
      echo "CGI.pm stored a different size: $(cat "$work/stdout")" >&2
      exit 1
    fi
    report CGI.pm "$size" "$bytes"
  else
    echo "CGI.pm    not installed (apt-get install libcgi-pm-perl); skipped"
  fi
  rm -f "$body"
done

cxx=$(dirname "$BIN")/bench/multipart_bench
if [ -z "${SKIP_CXX:-}" ] && [ -x "$cxx" ]; then
  echo
  echo "parser alone (in-memory body, temporary files in ${BENCH_TMP:-/dev/shm}):"
  "$cxx" --benchmark_format=console 2>&1 | grep -E '^(BM_|Benchmark|---)'
fi
