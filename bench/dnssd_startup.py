"""What a "service" request costs: one whole gateway request with the server
found by DNS-SD, side by side with the same request to a configured address,
and with the stock Avahi client (avahi-browse) doing the same discovery.

Run by bench/dnssd_startup.sh inside the network namespaces of
tests/process/netns-avahi.sh (the service and its script server in the peer
namespace, reached over the veth pair, as in the tests):

    dnssd_startup.py BIN RUNS

Prints one line per row: median, 10th and 90th percentile of the wall time
of a whole request (process start to exit), in milliseconds.
"""
import os
import socket
import statistics
import subprocess
import sys
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "lib"))
import dnssd_case  # noqa: E402


def local_server():
    """A script server on 127.0.0.1 answering every request at once."""
    srv = socket.socket()
    srv.bind(("127.0.0.1", 0))
    srv.listen(16)

    def loop():
        while True:
            conn, _ = srv.accept()
            dnssd_case.serve_once(conn, "-")

    threading.Thread(target=loop, daemon=True).start()
    return srv.getsockname()[1]


def timed(argv, env, runs, expect_stdout=None, expect_status=0):
    times = []
    for _ in range(runs):
        start = time.perf_counter()
        out = subprocess.run(argv, executable=argv[0], env=env, stdin=subprocess.DEVNULL,
                             capture_output=True, timeout=60)
        times.append((time.perf_counter() - start) * 1000)
        if out.returncode != expect_status or (expect_stdout is not None and out.stdout != expect_stdout):
            raise SystemExit(f"{argv[0]} failed: status {out.returncode}, {out.stdout[:200]!r}")
    return times


def row(name, times):
    q = statistics.quantiles(times, n=10)
    print(f"{name:<44} median {statistics.median(times):7.2f} ms   "
          f"p10 {q[0]:7.2f}   p90 {q[-1]:7.2f}   ({len(times)} runs)")


def main():
    binary, runs = sys.argv[1], int(sys.argv[2])
    port = local_server()
    plain = {"remote address": "127.0.0.1", "remote port": str(port)}
    service = {"service": os.environ["DNSSD_TYPE"]}
    # An invalid service type is refused by the daemon as soon as the browse
    # is asked for: what is left is loading the module and connecting.
    refused = {"service": "not a service type"}
    rows = []
    for name, settings, stdout, status in (
            ("request to a configured address", plain, dnssd_case.REPLY, 0),
            ('request with "service" (found, resolved)', service, dnssd_case.REPLY, 0),
            ('"service" refused at once (load + connect)', refused, b"", -11 & 0xFF)):
        top, prog, _ = dnssd_case.make_gateway_dir(binary, settings)
        env = dnssd_case.cgi_env()
        timed([prog], env, 3, stdout, status)  # warm the page cache
        rows.append((name, timed([prog], env, runs, stdout, status)))
        subprocess.run(["rm", "-rf", top], check=False)
    # The stock client browses until the daemon says "all for now", which
    # it does about a second after the start: a different stopping rule, so
    # this row shows the wait that stopping at the first service saves.
    browse = ["/usr/bin/avahi-browse", "--resolve", "--terminate", "--parsable",
              os.environ["DNSSD_TYPE"]]
    rows.append(("peer: avahi-browse -rtp (until all-for-now)",
                 timed(browse, dict(os.environ), runs)))
    for name, times in rows:
        row(name, times)
    base = statistics.median(rows[0][1])
    print(f'"service" adds {statistics.median(rows[1][1]) - base:.2f} ms to a request '
          f"(median against median)")


if __name__ == "__main__":
    main()
