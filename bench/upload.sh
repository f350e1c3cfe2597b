#!/bin/bash
# Throughput and peak memory of large multipart uploads, side by side in one
# run:
#   cat      `cat body | cat > file; rm file`: the floor (pipe to disk, no
#            parsing, the file removed as the gateway removes its own)
#   cgirelay the built gateway parsing the body from a pipe into its
#            temporary file; a script server on loopback answers at once and
#            checks the temporary file's size while the request is open
#   CGI.pm   Perl's CGI.pm (Debian libcgi-pm-perl) parsing the same upload
#            into its own temporary file, when installed
#
# Each body holds a small text field and one file part of SIZE MiB of random
# bytes sprinkled with CR LF, "--" runs and near-delimiters. The tools take
# turns run by run (RUNS rounds), so that load elsewhere on the machine falls
# on all of them alike. Rates are MB/s (10^6 bytes) of the whole body, from
# the median time of the rounds (and the best, in brackets); CPU is the
# median user + system time of the whole pipe line (the cat that feeds the
# body, the parsing process and its children); RSS the parsing process's
# peak resident size (/usr/bin/time). Each round's cgirelay / cat ratio is shown, and the
# lowest of them.
#
#   bench/upload.sh                       # 100 MiB and 1 GiB, 3 rounds
#   SIZES="10" RUNS=1 bench/upload.sh     # quick look
#   CGIRELAY_BIN=/path/to/cgirelay bench/upload.sh
#   BASELINE=/path/to/older/cgirelay bench/upload.sh  # also that program,
#                                         # in the same rounds, as "baseline"
#   NO_CGIPM=1 bench/upload.sh            # without the CGI.pm peer
#
# Then, when the build has it, bench/multipart_bench (Google Benchmark): the
# parser alone on a 64 MiB body in memory against a plain copy of the same
# bytes (SKIP_CXX=1 leaves it out).
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
root=$(dirname "$here")
BIN=${CGIRELAY_BIN:-$root/build/cgirelay}
SIZES=${SIZES:-"100 1024"}
RUNS=${RUNS:-3}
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
import os, plistlib, socket, sys
from cgirelay.server import flatten, read_frame, unflatten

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
reply = flatten("utf8", b"Content-Type: text/plain\r\n\r\nstored")
while True:
    c, _ = sock.accept()
    try:
        frame = read_frame(c)
        if frame is None:
            raise EOFError("no request frame")
        kind, data = unflatten(frame)
        if kind == "fsrf":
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
PYTHONPATH="$root/python" python3 "$work/server.py" "$work/port" "$work/seen" &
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

if [ -n "${BASELINE:-}" ]; then
  mkdir -p "$work/base/cgirelaytemp"
  ln -s "$(readlink -f "$BASELINE")" "$work/base/cgirelay"
  cp "$work/gw/cgirelaytemp/config.plist" "$work/base/cgirelaytemp/"
fi

# The peer: CGI.pm parses the upload into its temporary file and reports
# the size it stored.
have_cgipm=0
if [ -z "${NO_CGIPM:-}" ] && perl -MCGI -e 1 2>/dev/null; then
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

# once BODY CMD...: runs CMD once with BODY piped in by cat; sets secs,
# cpu_s (user + system of the whole pipe line: cat and CMD with its
# children) and rss_kb (CMD's peak). CPU time does not count waiting for a
# CPU, so it is the steadier figure on a busy machine.
once() {
  local body=$1; shift
  local t0 t1 u sy
  t0=$(now)
  python3 -c '
import os, sys
pid = os.spawnv(os.P_NOWAIT, "/bin/sh", ["sh"] + sys.argv[2:])
_, _, ru = os.wait4(pid, 0)
with open(sys.argv[1], "w") as f:
    f.write("%.4f %.4f\n" % (ru.ru_utime, ru.ru_stime))
' "$work/time.all" -c 'b=$1; shift; cat "$b" | /usr/bin/time -f "%M" -o "$0" "$@"' "$work/time" "$body" "$@" \
    > "$work/stdout"
  t1=$(now)
  secs=$(echo "$t1 - $t0" | bc -l)
  rss_kb=$(tail -1 "$work/time")
  read -r u sy < <(tail -1 "$work/time.all")
  cpu_s=$(echo "$u + $sy" | bc -l)
}

median() { tr ' ' '\n' | grep . | sort -g | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }
lowest() { tr ' ' '\n' | grep . | sort -g | head -1; }

check_gateway() {  # check_gateway NAME: the answer and the file the server saw
  if [ "$(cat "$work/stdout")" != "$(printf 'Content-Type: text/plain\r\n\r\nstored')" ] ||
     [ "$(cat "$work/seen")" != "$part" ]; then
    echo "$1 did not deliver the upload: stdout '$(cat "$work/stdout")', sizes '$(cat "$work/seen" 2>/dev/null)'" >&2
    exit 1
  fi
  if ls "$2" | grep -q '^cgic'; then
    echo "$1 left temporary files behind" >&2
    exit 1
  fi
  rm -f "$work/seen"
}

# one_round TOOL: one run of TOOL on $body; adds to times[TOOL] etc.
one_round() {
  case $1 in
    cat)
      once "$body" sh -c "cat > '$work/out'; rm -f '$work/out'" ;;
    cgirelay|baseline)
      local dir=$work/gw
      [ "$1" = baseline ] && dir=$work/base
      once "$body" env -i PATH="$PATH" REQUEST_METHOD=POST CONTENT_LENGTH="$bytes" \
        CONTENT_TYPE="multipart/form-data; boundary=$boundary" "$dir/cgirelay"
      check_gateway "$1" "$dir/cgirelaytemp" ;;
    CGI.pm)
      once "$body" env -i PATH="$PATH" TMPDIR="$work/perltmp" REQUEST_METHOD=POST \
        CONTENT_LENGTH="$bytes" CONTENT_TYPE="multipart/form-data; boundary=$boundary" \
        perl "$work/cgipm.pl"
      if ! grep -q "^$part\$" "$work/stdout"; then
        echo "CGI.pm stored a different size: $(cat "$work/stdout")" >&2
        exit 1
      fi ;;
  esac
  times[$1]+=" $secs"
  cpus[$1]+=" $cpu_s"
  [ "${rss[$1]:-0}" -lt "$rss_kb" ] && rss[$1]=$rss_kb
  return 0
}

command -v bc > /dev/null || { echo "needs bc" >&2; exit 1; }
tools=(cat cgirelay)
[ -n "${BASELINE:-}" ] && tools+=(baseline)
[ "$have_cgipm" = 1 ] && tools+=(CGI.pm)
echo "upload benchmark: $RUNS interleaved rounds, $(nproc) cores, $(uname -r)"
[ "$have_cgipm" = 1 ] || [ -n "${NO_CGIPM:-}" ] ||
  echo "CGI.pm    not installed (apt-get install libcgi-pm-perl); skipped"
for size in $SIZES; do
  body="$work/body"
  part=$(make_body "$size" "$body")
  bytes=$(stat -c %s "$body")
  cat "$body" > /dev/null  # warm the page cache for every tool alike
  declare -A times=() cpus=() rss=()
  ratios=""
  for _ in $(seq "$RUNS"); do
    for tool in "${tools[@]}"; do one_round "$tool"; done
    # This round's cgirelay rate over cat's.
    read -r tc tg < <(echo "${times[cat]##* } ${times[cgirelay]##* }")
    ratios+=" $(echo "$tc / $tg" | bc -l | xargs printf '%.2f')"
  done
  printf "%-9s %6s %14s %18s %9s %10s\n" tool size "median s" "MB/s (best)" "CPU s" "RSS MB"
  for tool in "${tools[@]}"; do
    med=$(echo "${times[$tool]}" | median)
    best=$(echo "${times[$tool]}" | lowest)
    printf "%-9s %6s %12.3f s %9.0f (%5.0f) %9.4f %10.1f\n" "$tool" "${size}M" "$med" \
      "$(echo "$bytes / $med / 1000000" | bc -l)" "$(echo "$bytes / $best / 1000000" | bc -l)" \
      "$(echo "${cpus[$tool]}" | median)" "$(echo "${rss[$tool]} / 1024" | bc -l)"
  done
  echo "cgirelay / cat rate, medians: $(echo "$(echo "${times[cat]}" | median) / $(echo "${times[cgirelay]}" | median)" | bc -l | xargs printf '%.2f')  (aim: >= 0.95)"
  echo "  by round:$ratios"
  rm -f "$body"
done

cxx=$(dirname "$BIN")/bench/multipart_bench
if [ -z "${SKIP_CXX:-}" ] && [ -x "$cxx" ]; then
  echo
  echo "parser alone (in-memory body, temporary files in ${BENCH_TMP:-/dev/shm}):"
  "$cxx" --benchmark_format=console 2>&1 | grep -E '^(BM_|Benchmark|---)'
fi
