#!/usr/bin/python3
"""Holds many idle keep-alive connections to a server on loopback, each after one answered GET,
then reads the server's RSS and times a GET on a new connection. Prints one "key=value" line for
bench/harness.sh, closes everything and exits.

Usage: hold_conns.py --port 1323 --path / --count 10000 --pid PID
"""

import argparse
import resource
import socket
import time


def read_answer(sock, buf):
    """Reads one answer with a Content-Length body; returns (status, rest of the buffer)."""
    while b"\r\n\r\n" not in buf:
        chunk = sock.recv(65536)
        if not chunk:
            raise ConnectionError("closed before an answer")
        buf += chunk
    head, buf = buf.split(b"\r\n\r\n", 1)
    status = int(head.split(b" ", 2)[1])
    length = 0
    for line in head.split(b"\r\n")[1:]:
        name, _, value = line.partition(b":")
        if name.strip().lower() == b"content-length":
            length = int(value)
    while len(buf) < length:
        chunk = sock.recv(65536)
        if not chunk:
            raise ConnectionError("closed inside a body")
        buf += chunk
    return status, buf[length:]


def rss_kib(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return -1


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--port", type=int, default=1323)
    p.add_argument("--path", default="/")
    p.add_argument("--count", type=int, default=10000)
    p.add_argument("--pid", type=int, required=True)
    a = p.parse_args()

    want = a.count + 256
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    if soft < want:
        resource.setrlimit(resource.RLIMIT_NOFILE, (want, max(hard, want)))
    request = f"GET {a.path} HTTP/1.1\r\nHost: 127.0.0.1:{a.port}\r\n\r\n".encode()
    held = []
    batch_size = 500  # below the listen backlog: no connect waits for a SYN retransmission
    while len(held) < a.count:
        batch = []
        for _ in range(min(batch_size, a.count - len(held))):
            s = socket.create_connection(("127.0.0.1", a.port), timeout=30)
            s.sendall(request)
            batch.append(s)
        for s in batch:
            status, _ = read_answer(s, b"")
            if status != 200:
                raise SystemExit(f"status {status}")
        held += batch
    rss = rss_kib(a.pid)

    t0 = time.monotonic()
    s = socket.create_connection(("127.0.0.1", a.port), timeout=30)
    s.sendall(request)
    status, _ = read_answer(s, b"")
    new_ms = (time.monotonic() - t0) * 1000
    s.close()
    print(f"held={len(held)} rss_kib={rss} new_conn_ms={new_ms:.2f} new_status={status}",
          flush=True)
    for s in held:
        s.close()


if __name__ == "__main__":
    main()
