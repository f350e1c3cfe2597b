#!/bin/bash
# Throughput and peak memory of a request body kept in a file (setting
# "body"), side by side in one run:
#   cat      `cat body | cat > file` in the same folder: the floor (pipe to disk)
#   cgirelay the built gateway storing an application/octet-stream POST from
#            a pipe into its temporary file; nothing listens on the script
#            server's port, so the request ends right after the body is
#            stored (the file is then removed)
#
# Rates are MB/s (10^6 bytes), the best of RUNS runs; RSS is the peak
# resident size of the storing process (/usr/bin/time -v).
#
#   bench/body.sh                         # 100 MiB and 1 GiB, best of 2
#   SIZES="10" RUNS=1 bench/body.sh       # quick look
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
root=$(dirname "$here")
BIN=${CGIRELAY_BIN:-$root/build/cgirelay}
SIZES=${SIZES:-"100 1024"}
RUNS=${RUNS:-2}
[ -x "$BIN" ] || { echo "no gateway program at $BIN (set CGIRELAY_BIN)" >&2; exit 1; }
[ -x /usr/bin/time ] || { echo "needs /usr/bin/time (Debian package time)" >&2; exit 1; }

work=$(mktemp -d "${BENCH_TMP:-/tmp}/body-bench.XXXXXX")
trap 'rm -rf "$work"' EXIT
ln -s "$BIN" "$work/gate"
mkdir "$work/gatetemp"
port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
cat > "$work/gatetemp/config.plist" <<PLIST
<?xml version="1.0" encoding="UTF-8"?>
<plist version="1.0"><dict>
<key>body</key><true/>
<key>remote address</key><string>127.0.0.1</string>
<key>remote port</key><string>$port</string>
</dict></plist>
PLIST

# seconds and peak RSS (kB) of a command, from /usr/bin/time -v
measure() {
  local out
  out=$( { /usr/bin/time -v "$@" >/dev/null; } 2>&1 ) || true
  local wall rss
  wall=$(awk -F': ' '/Elapsed \(wall clock\)/ {print $2}' <<<"$out")
  rss=$(awk -F': ' '/Maximum resident set size/ {print $2}' <<<"$out")
  python3 - "$wall" "$rss" <<'PY'
import sys
parts = [float(p) for p in sys.argv[1].split(":")]
secs = sum(p * 60 ** i for i, p in enumerate(reversed(parts)))
print(f"{secs:.3f} {sys.argv[2]}")
PY
}

printf "%-8s %8s %10s %10s\n" "MiB" "program" "MB/s" "peak RSS kB"
for size in $SIZES; do
  head -c $((size * 1048576)) /dev/urandom > "$work/body"
  bytes=$((size * 1048576))
  for prog in cat cgirelay; do
    best=""
    rss=""
    for _ in $(seq "$RUNS"); do
      sync
      if [ "$prog" = cat ]; then
        read -r secs kb < <(measure sh -c "cat '$work/body' | cat > '$work/gatetemp/copy'; rm -f '$work/gatetemp/copy'")
      else
        read -r secs kb < <(measure sh -c "cat '$work/body' | env -i REQUEST_METHOD=POST CONTENT_TYPE=application/octet-stream CONTENT_LENGTH=$bytes '$work/gate'")
      fi
      if [ -z "$best" ] || python3 -c "import sys; sys.exit(0 if $secs < $best else 1)"; then best=$secs; rss=$kb; fi
    done
    rate=$(python3 -c "print(f'{$bytes / 1e6 / max($best, 1e-6):.0f}')")
    printf "%-8s %8s %10s %10s\n" "$size" "$prog" "$rate" "$rss"
  done
  if ls "$work/gatetemp" | grep -q '^cgic'; then echo "left behind: $(ls "$work/gatetemp")" >&2; exit 1; fi
done
