#!/usr/bin/env bash
# What keeping a progress list costs one upload of many empty file parts:
# the bytes the gateway writes (wchar of /proc/PID/io, read by the script
# server while the request is open, so every list version is counted) and
# the time the request takes, with and without a "Progressbar" field. The
# difference of the two byte counts is what the list cost.
#
# Then the same for parts that arrive slowly: SLOW_PARTS tiny file parts
# (default 200), one every SLOW_GAP seconds (default 0.105, just over the
# gateway's shortest time between list writes), so that the clock alone
# would let every part rewrite the whole list; "x body" is the list cost
# over the body's size.
#
#   bench/progress.sh                          # 3,000 and 16,000 parts; 200 slow ones
#   PARTS="3000" SLOW_PARTS=0 bench/progress.sh
#   BEFORE_REF=dce89c9 bench/progress.sh       # also an older state, side by side
#   CGIRELAY_BIN=/path/to/cgirelay bench/progress.sh
#
# BEFORE_REF builds that commit's gateway from git into a temporary folder
# (ccache helps). An older gateway that rewrites the whole list for every
# part writes gigabytes at 16,000 parts; BEFORE_MAX_PARTS (default 16000)
# skips larger counts for it. Each figure is the best of RUNS runs (default 1).
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
BIN=${CGIRELAY_BIN:-$root/build/cgirelay}
[[ -x $BIN ]] || { echo "progress.sh: no gateway at $BIN (build first or set CGIRELAY_BIN)" >&2; exit 1; }

work=$(mktemp -d "${BENCH_TMP:-/tmp}/progress-bench.XXXXXX")
trap 'rm -rf "$work"' EXIT

programs=("now=$BIN")
if [[ -n ${BEFORE_REF:-} ]]; then
  echo "building $BEFORE_REF into $work/before ..." >&2
  mkdir "$work/before"
  git -C "$root" archive "$BEFORE_REF" | tar -x -C "$work/before"
  export CMAKE_CXX_COMPILER_LAUNCHER=${CMAKE_CXX_COMPILER_LAUNCHER:-ccache}
  export CMAKE_C_COMPILER_LAUNCHER=${CMAKE_C_COMPILER_LAUNCHER:-ccache}
  cmake -S "$work/before" -B "$work/before/build" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
  cmake --build "$work/before/build" -j2 --target cgirelay >/dev/null
  programs=("$BEFORE_REF=$work/before/build/cgirelay" "${programs[@]}")
fi

exec python3 - "$work" "${PARTS:-3000 16000}" "${RUNS:-1}" "${BEFORE_MAX_PARTS:-16000}" \
  "${SLOW_PARTS:-200}" "${SLOW_GAP:-0.105}" "${programs[@]}" <<'PY'
import os, sys, time, subprocess, tempfile, shutil
sys.path[:0] = [os.path.join(os.getcwd(), "tests", d) for d in ("lib", "process")]
from gateway import Gateway
from script_server import ScriptServer
from forms import BOUNDARY, multipart, post_env

work, parts_list, runs, before_max = sys.argv[1], [int(p) for p in sys.argv[2].split()], \
    int(sys.argv[3]), int(sys.argv[4])
slow_parts, slow_gap = int(sys.argv[5]), float(sys.argv[6])
programs = [a.split("=", 1) for a in sys.argv[7:]]

def wchar(pid):
    with open(f"/proc/{pid}/io") as f:
        return next(int(l.split()[1]) for l in f if l.startswith("wchar:"))

def one(program, parts, field, gap=0.0):
    """(bytes written while the request was open, seconds, list size, body
    size). With gap, the body is sent a part at a time, gap seconds apart."""
    folder = tempfile.mkdtemp(dir=work)
    seen = {}
    with ScriptServer() as srv:
        gw = Gateway({"remote address": "127.0.0.1", "remote port": str(srv.port),
                      "Progressbar-Folder": folder}, program=program)
        body = multipart([(field, "bench")], [(f"f{i}", "e.bin", b"") for i in range(parts)])
        def on_request(_):
            seen["w"] = wchar(proc.pid)
            p = os.path.join(folder, "bench.plist")
            seen["list"] = os.path.getsize(p) if os.path.exists(p) else 0
        srv.on_request = on_request
        env = {"PATH": "/usr/bin:/bin", "LC_ALL": "C"}
        env.update(post_env(body))
        t0 = time.monotonic()
        proc = subprocess.Popen([gw.program], env=env, stdin=subprocess.PIPE,
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        if gap:
            # Each file part, then a pause; the closing delimiter with the last.
            cuts = [i for i in range(len(body)) if body.startswith(b"--" + BOUNDARY.encode(), i)]
            pieces = [body[a:b] for a, b in zip([0] + cuts[2:], cuts[2:] + [len(body)])]
            for piece in pieces[:-1]:
                proc.stdin.write(piece)
                proc.stdin.flush()
                time.sleep(gap)
            out, _ = proc.communicate(pieces[-1], timeout=3600)
        else:
            out, _ = proc.communicate(body, timeout=3600)
        secs = time.monotonic() - t0
        gw.close()
    shutil.rmtree(folder, ignore_errors=True)
    if proc.returncode != 0 or "w" not in seen:
        raise SystemExit(f"request failed: status {proc.returncode}")
    return seen["w"], secs, seen["list"], len(body)

def best(program, parts, field, gap=0.0):
    results = [one(program, parts, field, gap) for _ in range(runs)]
    return min(r[0] for r in results), min(r[1] for r in results), results[0][2], results[0][3]

print(f"{'gateway':>10} {'parts':>6} {'list bytes':>11} {'written, no list':>17} "
      f"{'written, list':>14} {'list cost':>14} {'x list':>7} {'s, no list':>10} {'s, list':>8}")
for parts in parts_list:
    for name, program in programs:
        if name != "now" and parts > before_max:
            print(f"{name:>10} {parts:>6}   skipped (BEFORE_MAX_PARTS={before_max})")
            continue
        w0, s0, _, _ = best(program, parts, "Progressbaz")
        w1, s1, size, _ = best(program, parts, "Progressbar")
        cost = w1 - w0
        print(f"{name:>10} {parts:>6} {size:>11,} {w0:>17,} {w1:>14,} {cost:>14,} "
              f"{cost / size if size else 0:>7.1f} {s0:>10.3f} {s1:>8.3f}", flush=True)

if slow_parts:
    print()
    print(f"slow parts: {slow_parts} tiny file parts, one every {slow_gap} s")
    print(f"{'gateway':>10} {'parts':>6} {'body bytes':>11} {'list bytes':>11} "
          f"{'list cost':>14} {'x body':>7} {'s':>7}")
    for name, program in programs:
        w0, _, _, _ = best(program, slow_parts, "Progressbaz", slow_gap)
        w1, s1, size, body = best(program, slow_parts, "Progressbar", slow_gap)
        cost = w1 - w0
        print(f"{name:>10} {slow_parts:>6} {body:>11,} {size:>11,} {cost:>14,} "
              f"{cost / body:>7.1f} {s1:>7.1f}", flush=True)
PY
