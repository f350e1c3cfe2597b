"""Peak memory of python3 -m cgirelay.server while 24 connections each send
most of an 8 MiB request frame (--max-request 8 MiB) and hold the rest back,
as slow or hostile peers do: with the package's defaults, and with
--max-in-flight 64 MiB; with --baseline REV, the package of that git
revision too. Run through bench/bridge.sh."""

import argparse
import os
import shutil
import socket
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
from bridge import PYTHON, SOURCE, export  # noqa: E402
from cgirelay.server import frame_head  # noqa: E402  (on the path bridge set)

FRAME = 8 << 20
CONNECTIONS = 24


def peak_mib(python_dir, options, seconds):
    tmp = tempfile.mkdtemp(prefix="cgirelay-bridge-memory-")
    port_file = os.path.join(tmp, "port")
    proc = subprocess.Popen([PYTHON, "-m", "cgirelay.server", "--port", "0", "--port-file", port_file,
                             "--max-request", str(FRAME), "--log-level", "ERROR"] + options,
                            env=dict(os.environ, PYTHONPATH=python_dir), stderr=subprocess.DEVNULL)
    conns = []
    try:
        deadline = time.monotonic() + 30
        while not os.path.exists(port_file):
            if time.monotonic() > deadline or proc.poll() is not None:
                raise SystemExit("the server did not start")
            time.sleep(0.05)
        with open(port_file) as f:
            port = int(f.read())
        size = FRAME - 64
        head = frame_head("utf8", size - 20)
        held_back = 1 << 20
        sent = []
        for _ in range(CONNECTIONS):
            s = socket.create_connection(("127.0.0.1", port))
            s.setblocking(False)
            s.send(head)
            conns.append(s)
            sent.append(len(head))
        chunk = b"x" * (1 << 20)
        end = time.monotonic() + seconds
        while time.monotonic() < end:
            for i, s in enumerate(conns):
                left = size - held_back - sent[i]
                if left > 0:
                    try:
                        sent[i] += s.send(chunk[:left])
                    except BlockingIOError:
                        pass
            time.sleep(0.01)
        with open("/proc/%d/status" % proc.pid) as f:
            return int(next(line for line in f if line.startswith("VmHWM")).split()[1]) / 1024
    finally:
        for s in conns:
            s.close()
        proc.kill()
        proc.wait()
        shutil.rmtree(tmp, ignore_errors=True)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--seconds", type=float, default=6)
    ap.add_argument("--baseline")
    args = ap.parse_args()
    tmp = tempfile.mkdtemp(prefix="cgirelay-bridge-memory-")
    try:
        runs = []
        if args.baseline:
            runs.append((args.baseline, export(args.baseline, os.path.join(tmp, "baseline")), []))
        here = os.path.join(SOURCE, "python")
        runs += [("now", here, []), ("now, --max-in-flight 64 MiB", here, ["--max-in-flight", str(64 << 20)])]
        print("peak memory, %d connections holding %d MiB frames:" % (CONNECTIONS, FRAME >> 20))
        for label, python_dir, options in runs:
            print("  %-30s %6.0f MiB" % (label, peak_mib(python_dir, options, args.seconds)))
    finally:
        shutil.rmtree(tmp, ignore_errors=True)


if __name__ == "__main__":
    main()
