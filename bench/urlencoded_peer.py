"""The peer of urlencoded_bench: the same bodies split and decoded by
urllib.parse, collected into a dictionary (repeated names as lists) and
serialised with plistlib. Prints one line per field count."""

import plistlib
import sys
import time
import urllib.parse


def body(n: int) -> bytes:
    parts = []
    for i in range(n):
        name = f"f{i - 1}" if i % 10 == 9 else f"f{i}"
        field = name + "=caf%C3%A9+au+lait%0D%0A"
        parts.append(field + "v" * (99 - len(field)))
    return "&".join(parts).encode()


def run(data: bytes) -> int:
    doc = {"CGI-env": {}}
    for name, value in urllib.parse.parse_qsl(data.decode("latin-1"), keep_blank_values=True,
                                              encoding="utf-8", errors="replace"):
        if name in doc:
            if isinstance(doc[name], list):
                doc[name].append(value)
            else:
                doc[name] = [doc[name], value]
        else:
            doc[name] = value
    return len(plistlib.dumps(doc))


def main() -> None:
    for n in (1000, 10000, 100000):
        data = body(n)
        best = None
        reps = max(3, min(50, 200000 // n))
        for _ in range(reps):
            t0 = time.perf_counter()
            run(data)
            dt = time.perf_counter() - t0
            best = dt if best is None else min(best, dt)
        print(f"python-peer fields={n:<7} body={len(data):>9} B  best={best * 1e3:9.2f} ms  "
              f"{best * 1e9 / n:8.0f} ns/field")
    sys.stdout.flush()


if __name__ == "__main__":
    main()
