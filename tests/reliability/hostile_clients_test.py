"""Hostile clients run at once while a well-behaved one keeps asking: none of them stalls the
others, grows the service's memory beyond a small bound or ends the process."""

import os
import socket
import threading
import time

import hostpulse_harness as hp

SLOW_SECONDS = 4          # the byte-a-second header is given up after this long
BODY_BYTES = 100 << 20    # 100 MiB
MAX_LATENCY = 1.0         # seconds for a normal GET while the hostile clients run
# A sanitizer's allocator keeps far more memory around than the service itself uses.
MAX_GROWTH_KIB = (8 << 10) if hp.SANITIZER == "none" else (32 << 10)


def pipeline_never_read(stop):
    """Pipelines GETs until the kernel buffers are full and never reads an answer."""
    s = socket.create_connection(("127.0.0.1", hp.PORT), timeout=10)
    s.setblocking(False)
    burst = hp.request_bytes() * 256
    sent = 0
    try:
        while sent < (256 << 20):
            sent += s.send(burst)
    except BlockingIOError:
        pass
    stop.wait(30)
    s.close()
    return f"pipelined {sent // len(hp.request_bytes())} requests, read none"


def slow_header(stop):
    s = socket.create_connection(("127.0.0.1", hp.PORT), timeout=10)
    s.sendall(b"GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Slow: ")
    for _ in range(SLOW_SECONDS):
        if stop.wait(1):
            break
        s.sendall(b"a")
    s.close()
    return f"sent a header byte a second for {SLOW_SECONDS} s"


def send_huge_body(chunked):
    """POSTs 100 MiB to "/". The service may drain the body and answer 405, or answer first and
    close the connection while the body is still coming; either is fine, a stall is not."""
    c = hp.Conn(timeout=60)
    if chunked:
        c.send(b"POST / HTTP/1.1\r\nHost: 127.0.0.1\r\nTransfer-Encoding: chunked\r\n\r\n")
        piece = b"100000\r\n" + b"y" * (1 << 20) + b"\r\n"
        end = b"0\r\n\r\n"
    else:
        c.send(b"POST / HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: %d\r\n\r\n" % BODY_BYTES)
        piece, end = b"x" * (1 << 20), b""
    sent = 0
    try:
        while sent < BODY_BYTES:
            c.send(piece)
            sent += 1 << 20
        c.send(end)
    except (BrokenPipeError, ConnectionResetError):
        pass
    try:
        status = c.read_response().status
        hp.check(status == 405, f"100 MiB POST answered {status}")
        outcome = f"answered {status}"
    except (hp.Closed, ConnectionResetError):
        outcome = "closed without an answer we could read"
    c.close()
    kind = "chunked " if chunked else ""
    return f"sent {sent >> 20} MiB of a 100 MiB {kind}body: {outcome}"


def huge_body(stop):
    return send_huge_body(chunked=False)


def huge_chunked_body(stop):
    return send_huge_body(chunked=True)


def read_until_closed(s):
    """Whatever the service answers before it closes the connection (bounded by the time-out)."""
    got = b""
    try:
        while len(got) < (1 << 20):
            chunk = s.recv(65536)
            if not chunk:
                break
            got += chunk
    except socket.timeout:
        raise hp.Failure("the service neither answered nor closed the connection")
    return got


def garbage(stop):
    s = socket.create_connection(("127.0.0.1", hp.PORT), timeout=10)
    s.sendall(os.urandom(64 << 10))
    s.shutdown(socket.SHUT_WR)
    got = read_until_closed(s)
    s.close()
    return f"sent 64 KiB of random bytes: {got[:12]!r}, then closed"


def long_header_value(stop):
    """A 70 KiB header value: any answer or a close will do, as long as the process survives it."""
    c = hp.Conn(timeout=10)
    c.send(b"GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Long: " + b"v" * (70 << 10) + b"\r\n\r\n")
    try:
        outcome = f"answered {c.read_response().status}"
    except (hp.Closed, ConnectionResetError):
        outcome = "closed"
    except socket.timeout:
        raise hp.Failure("the service neither answered nor closed the connection")
    c.close()
    return f"sent a 70 KiB header value: {outcome}"


HOSTILE = [pipeline_never_read, slow_header, huge_body, huge_chunked_body, garbage,
           long_header_value]


def main(binary):
    svc = hp.Service(binary, bounded_quarantine=True)
    keep = hp.Conn()
    for _ in range(200):
        hp.check_document(keep.request())
    rss_base = svc.rss_kib()

    stop = threading.Event()
    results, errors = {}, []

    def run(fn):
        try:
            results[fn.__name__] = fn(stop)
        except Exception as e:  # noqa: BLE001
            errors.append(f"{fn.__name__}: {type(e).__name__}: {e}")

    threads = [threading.Thread(target=run, args=(fn,)) for fn in HOSTILE]
    for t in threads:
        t.start()

    # The well-behaved client: a GET on its keep-alive connection and one on a new connection,
    # over and over, until every hostile client but the pipeliner has finished.
    worst, rss_max, probes = 0.0, rss_base, 0
    others = [t for fn, t in zip(HOSTILE, threads) if fn is not pipeline_never_read]
    deadline = time.monotonic() + 60
    while any(t.is_alive() for t in others) and time.monotonic() < deadline:
        t0 = time.monotonic()
        hp.check_document(keep.request())
        worst = max(worst, time.monotonic() - t0)
        seconds, resp = hp.timed_get()
        hp.check_document(resp)
        worst = max(worst, seconds)
        rss_max = max(rss_max, svc.rss_kib())
        probes += 1
        stop.wait(0.05)
    stop.set()
    for t in threads:
        t.join(timeout=60)
    hp.check(not errors, "; ".join(errors))
    for name in results:
        hp.log(f"{name}: {results[name]}")
    hp.log(f"{probes} probes, slowest answer {worst * 1000:.1f} ms; RSS {rss_base} KiB before, "
           f"at most {rss_max} KiB during")
    hp.check(worst < MAX_LATENCY, f"a normal GET took {worst:.2f} s")
    hp.check(rss_max - rss_base < MAX_GROWTH_KIB, f"RSS grew by {rss_max - rss_base} KiB")
    hp.check(svc.alive(), "service ended")
    hp.check_document(hp.Conn().request())
    keep.close()
    svc.stop()
    hp.access_lines(svc.snapshot())  # every line still whole


if __name__ == "__main__":
    hp.run(main, time_limit=150)
