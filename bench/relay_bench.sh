#!/usr/bin/env bash
# Whole-process cost of one request through cgirelay, side by side in one run
# with its peers on this machine:
#   - cgirelay: a small GET to a script server on loopback that answers at once
#   - cgi-fcgi (Debian's libfcgi-bin) relaying the same GET to a minimal
#     FastCGI responder on loopback
# (both peers in C, bench/relay_peer.c, so that the wait for the peer is as
# short as it goes and the same for both)
#   - a C program that only prints the same 30-byte response, linked
#     statically (the floor) and dynamically
# and the rate of a 100 MB "furl" file reply relayed to a pipe, against cat
# of the same file to the same pipe.
#
#   bench/relay_bench.sh [BUILD_DIR] [RUNS]        (RUNS processes each, default 300)
#   BASELINE=/path/to/older/cgirelay bench/relay_bench.sh   # also that program,
#                                   # in the same rounds, as "baseline"
#   SMALL_ONLY=1 bench/relay_bench.sh                       # the small GET only
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-${CGIRELAY_BUILD:-$root/build}}
runs=${2:-300}
[ -x "$build/cgirelay" ] || { echo "no $build/cgirelay: build first" >&2; exit 2; }
command -v cgi-fcgi >/dev/null || { echo "cgi-fcgi missing: bash scripts/install-deps.sh" >&2; exit 2; }

tmp=$(mktemp -d /tmp/relay-bench.XXXXXX)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  rm -rf "$tmp"
}
trap cleanup EXIT

cc -O2 -o "$tmp/spawn_time" "$root/bench/spawn_time.c"
cc -O2 -static -o "$tmp/print30-static" "$root/bench/print30.c"
cc -O2 -o "$tmp/print30-dynamic" "$root/bench/print30.c"
cc -O2 -o "$tmp/relay_peer" "$root/bench/relay_peer.c"
printf '' >"$tmp/empty"

start() {  # start MODE NAME [ARGS...]: a peer (relay_peer or relay_servers.py) named NAME
  if [ "$1" = furl ]; then
    python3 "$root/bench/relay_servers.py" "$1" "$tmp/$2.port" "${@:3}" >/dev/null 2>&1 &
  else
    "$tmp/relay_peer" "$1" "$tmp/$2.port" >/dev/null 2>&1 &
  fi
  pids+=($!)
  for _ in $(seq 200); do [ -s "$tmp/$2.port" ] && break; sleep 0.02; done
}
start script script
start fcgi fcgi
script_port=$(cat "$tmp/script.port")
fcgi_port=$(cat "$tmp/fcgi.port")

# The gateway installed as a web server would have it, debug log off.
cp "$build/cgirelay" "$tmp/gate"
mkdir "$tmp/gatetemp"
plist() {
  cat <<PLIST
<?xml version="1.0" encoding="UTF-8"?>
<plist version="1.0"><dict>
<key>remote address</key><string>127.0.0.1</string>
<key>remote port</key><string>$1</string>
</dict></plist>
PLIST
}
plist "$script_port" >"$tmp/gatetemp/config.plist"
if [ -n "${BASELINE:-}" ]; then
  cp "$BASELINE" "$tmp/base"
  mkdir "$tmp/basetemp"
  cp "$tmp/gatetemp/config.plist" "$tmp/basetemp/"
fi

export REQUEST_METHOD=GET QUERY_STRING='a=1&b=2' SERVER_NAME=127.0.0.1 SERVER_PORT=80 \
  SERVER_PROTOCOL=HTTP/1.1 GATEWAY_INTERFACE=CGI/1.1 SCRIPT_NAME=/cgi-bin/gate REMOTE_ADDR=127.0.0.1

# The programs take turns process by process (bench/spawn_time.c), so that
# a burst of load elsewhere on the machine falls on all of them alike. Wall
# time includes the wait for the peer; CPU time (user + system, as the
# kernel accounted it) and page faults do not depend on the load, and are
# the steadier figures on a busy machine.
names=(cgirelay cgi-fcgi print-static print-dynamic)
[ -n "${BASELINE:-}" ] && names+=(baseline)
declare -A cmd=(
  [cgirelay]="$tmp/gate"
  [baseline]="$tmp/base"
  [cgi-fcgi]="$(command -v cgi-fcgi) -bind -connect 127.0.0.1:$fcgi_port"
  [print-static]="$tmp/print30-static"
  [print-dynamic]="$tmp/print30-dynamic"
)
args=()
for n in "${names[@]}"; do
  [ ${#args[@]} -gt 0 ] && args+=(--)
  # shellcheck disable=SC2206  # the command's words are meant to split
  args+=(${cmd[$n]})
done
echo "== small GET: $runs processes per program, interleaved"
declare -A wall cpu faults
i=0
while read -r med _ fail c f; do
  n=${names[$i]}
  [ "$fail" = 0 ] || { echo "$n: $fail of $runs runs failed" >&2; exit 1; }
  wall[$n]=$med cpu[$n]=$c faults[$n]=$f
  i=$((i + 1))
done < <("$tmp/spawn_time" "$runs" "$tmp/empty" "${args[@]}")
printf '%-14s %10s %10s %12s\n' program "wall us" "cpu us" "page faults"
for n in "${names[@]}"; do
  printf '%-14s %10s %10s %12s\n' "$n" "${wall[$n]}" "${cpu[$n]}" "${faults[$n]}"
done
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", a / b }'; }
both() {  # both NAME: cgirelay over NAME, wall and cpu
  echo "wall $(ratio "${wall[cgirelay]}" "${wall[$1]}"), cpu $(ratio "${cpu[cgirelay]}" "${cpu[$1]}")"
}
echo "cgirelay / cgi-fcgi      : $(both cgi-fcgi)  (aim: <= 0.9)"
echo "cgirelay / print-dynamic : $(both print-dynamic)  (aim: <= 1.15)"
echo "cgirelay / print-static  : $(both print-static)"
if [ -n "${BASELINE:-}" ]; then
  echo "cgirelay / baseline      : $(both baseline)  ($BASELINE)"
fi

[ -n "${SMALL_ONLY:-}" ] && exit 0
echo "== 100 MB file reply to a pipe, against cat"
head -c $((100 * 1024 * 1024)) /dev/urandom >"$tmp/big"
start furl furl "$tmp/big"
plist "$(cat "$tmp/furl.port")" >"$tmp/gatetemp/config.plist"
walltime() {  # walltime CMD: seconds taken by CMD | cat >/dev/null
  local t0 t1
  t0=$(date +%s.%N)
  bash -c "$1 | cat >/dev/null"
  t1=$(date +%s.%N)
  awk -v a="$t0" -v b="$t1" 'BEGIN { printf "%.4f", b - a }'
}
cat "$tmp/big" >/dev/null  # into the page cache
# Alternating runs; the fastest of each is kept, as the least disturbed.
t_relay=999 t_cat=999
for _ in $(seq 9); do
  t=$(walltime "'$tmp/gate' </dev/null")
  t_relay=$(awk -v a="$t_relay" -v b="$t" 'BEGIN { print (b < a ? b : a) }')
  t=$(walltime "cat '$tmp/big'")
  t_cat=$(awk -v a="$t_cat" -v b="$t" 'BEGIN { print (b < a ? b : a) }')
done
rate() { awk -v t="$1" 'BEGIN { printf "%.0f", 100 / t }'; }
echo "cgirelay furl: ${t_relay} s  $(rate "$t_relay") MB/s"
echo "cat:           ${t_cat} s  $(rate "$t_cat") MB/s"
echo "cgirelay rate / cat rate = $(ratio "$t_cat" "$t_relay")  (aim: >= 0.80)"
