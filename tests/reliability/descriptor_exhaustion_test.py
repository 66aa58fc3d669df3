"""Running out of descriptors: accepting fails, the service backs off (5ms, 10ms, ... capped at 1s)
and logs each retry, and once the connections close it answers again with the wait reset."""

import os
import socket
import time

import hostpulse_harness as hp

NOFILE = 64     # the service's descriptor limit
HOLD = 2 * NOFILE  # more than it can accept; the rest waits in the listen backlog


def open_connections(n):
    conns = []
    for _ in range(n):
        s = socket.create_connection(("127.0.0.1", hp.PORT), timeout=10)
        conns.append(s)
    return conns


def open_descriptors(pid):
    return len(os.listdir(f"/proc/{pid}/fd"))


def retry_waits(lines, start=0):
    waits = []
    for l in lines[start:]:
        m = hp.ACCEPT_RETRY.match(l.decode("utf-8", "replace"))
        if m:
            waits.append((m.group(1), m.group(2)))
    return waits


def main(binary):
    svc = hp.Service(binary, nofile=NOFILE)
    # The first connection must be gone on the service's side too before descriptors run out,
    # or its late close frees one and an accept in the middle resets the waits.
    baseline = open_descriptors(svc.pid)
    first = hp.Conn()
    hp.check_document(first.request(headers=[("Connection", "close")]))
    first.close()
    deadline = time.monotonic() + 10
    while open_descriptors(svc.pid) > baseline and time.monotonic() < deadline:
        time.sleep(0.01)

    held = open_connections(HOLD)
    # 5+10+...+640 ms and then two waits of 1s: about 3.3 s of failures in a row.
    expected = ["5ms", "10ms", "20ms", "40ms", "80ms", "160ms", "320ms", "640ms", "1s", "1s"]
    svc.wait_until(lambda lines: len(retry_waits(lines)) >= len(expected), 30)
    waits = retry_waits(svc.snapshot())
    hp.check(len(waits) >= len(expected), f"retry entries: {waits}; output: {svc.text()[-1500:]!r}")
    hp.check([w for _, w in waits[:len(expected)]] == expected, f"retry waits {waits}")
    hp.check(all(w == "1s" for _, w in waits[len(expected):]), f"wait above 1s: {waits}")
    hp.check("too many open files" in waits[0][0].lower(), f"accept error text {waits[0][0]!r}")
    hp.log(f"first retry entry: hostpulse: http: Accept error: {waits[0][0]}; retrying in 5ms")

    for s in held:
        s.close()
    # The next retry finds descriptors free again: a new request is answered within a wait or two.
    seconds, resp = hp.timed_get(timeout=10)
    hp.check_document(resp)
    hp.check(seconds < 5, f"answered only after {seconds:.2f} s")
    hp.log(f"answered {seconds:.2f} s after the connections closed")

    # A successful accept resets the wait: the next run of failures starts at 5ms again.
    mark = len(svc.snapshot())
    held = open_connections(HOLD)
    svc.wait_until(lambda lines: len(retry_waits(lines, mark)) >= 1, 20)
    again = retry_waits(svc.snapshot(), mark)
    hp.check(again and again[0][1] == "5ms", f"after a success the waits restart with {again[:1]}")
    for s in held:
        s.close()
    seconds, resp = hp.timed_get(timeout=10)
    hp.check_document(resp)
    hp.check(svc.alive(), "service ended")


if __name__ == "__main__":
    hp.run(main, time_limit=90)
