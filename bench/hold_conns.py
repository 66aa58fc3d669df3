#!/usr/bin/python3
"""Holds many idle keep-alive connections to a server on loopback, each after one answered GET,
then reads the server's RSS and times a GET on a new connection. Prints one "key=value" line for
bench/harness.sh, closes everything and exits. Answers are read with Python's own HTTP client, as
node exporter's come chunked.

Usage: PYTHONPATH=tests/harness hold_conns.py --port 1323 --path / --count 10000 --pid PID
"""

import argparse
import http.client
import time

import hostpulse_harness as hp


def answer(conn):
    """Reads the answer to a GET sent before; returns its status."""
    r = conn.getresponse()
    r.read()
    return r.status


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--port", type=int, default=1323)
    p.add_argument("--path", default="/")
    p.add_argument("--count", type=int, default=10000)
    p.add_argument("--pid", type=int, required=True)
    a = p.parse_args()

    hp.raise_nofile(a.count + 256)
    held = []
    batch_size = 500  # below the listen backlog: no connect waits for a SYN retransmission
    while len(held) < a.count:
        batch = []
        for _ in range(min(batch_size, a.count - len(held))):
            c = http.client.HTTPConnection("127.0.0.1", a.port, timeout=30)
            c.request("GET", a.path)
            batch.append(c)
        for c in batch:
            status = answer(c)
            if status != 200:
                raise SystemExit(f"status {status}")
        held += batch
    rss = hp.rss_kib(a.pid)

    t0 = time.monotonic()
    c = http.client.HTTPConnection("127.0.0.1", a.port, timeout=30)
    c.request("GET", a.path)
    status = answer(c)
    new_ms = (time.monotonic() - t0) * 1000
    c.close()
    print(f"held={len(held)} rss_kib={rss} new_conn_ms={new_ms:.2f} new_status={status}",
          flush=True)
    for c in held:
        c.close()


if __name__ == "__main__":
    main()
