"""Rounds of a thousand connections, each sending 1 MiB of a request head that never ends. The
memory held for them stays bounded in total, comes back once they close (within a margin of the
idle figure, round after round), and a GET / is answered promptly all along. Prints RSS at idle,
while the heads are held and ten seconds after they closed, for every round."""

import errno
import selectors
import socket
import threading
import time

import hostpulse_harness as hp

CONNECTIONS = hp.env_int("HP_HEAD_CONNECTIONS", 1000)
ROUNDS = hp.env_int("HP_HEAD_ROUNDS", 3)
HEAD_BYTES = 1 << 20
SETTLE_SECONDS = 10
# Well under a second on the release binary; a sanitizer build on a loaded machine gets slack,
# since its allocator does many times the work for every buffer the flood makes it take.
MAX_LATENCY = 1.0 if hp.SANITIZER == "none" else 3.0
# The service's bound and margin on its own allocator; a sanitizer's allocator and quarantine keep
# far more (the release binary is what the bound is for).
MAX_HELD_KIB = (96 << 10) if hp.SANITIZER == "none" else (512 << 10)
MAX_BACK_KIB = (16 << 10) if hp.SANITIZER == "none" else (128 << 10)


def hold_partial_heads(n, deadline):
    """Opens `n` connections and sends each 1 MiB of a head with no end, all at once. Returns the
    open sockets, how many the service closed while they sent (the heads that gave way to
    younger ones, answered 408, and those refused with 431) and how many were still sending."""
    head = b"GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Pad: "
    payload = head + b"p" * (HEAD_BYTES - len(head))
    socks, sent = [], {}
    sel = selectors.DefaultSelector()
    for _ in range(n):
        s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        s.setblocking(False)
        try:
            s.connect(("127.0.0.1", hp.PORT))
        except BlockingIOError:
            pass
        socks.append(s)
        sent[s] = 0
        sel.register(s, selectors.EVENT_WRITE)
    closed = 0
    while sel.get_map() and time.monotonic() < deadline:
        for key, _ in sel.select(timeout=1):
            s = key.fileobj
            try:
                k = s.send(payload[sent[s]:sent[s] + (256 << 10)])
            except BlockingIOError:
                continue
            except OSError as e:
                if e.errno not in (errno.ECONNRESET, errno.EPIPE, errno.ENOTCONN):
                    raise
                sel.unregister(s)
                closed += 1
                continue
            sent[s] += k
            if sent[s] >= len(payload):
                sel.unregister(s)
    # What is still sending after the deadline is stuck: the service stopped reading it, as it
    # does for a connection it answered 431 and is closing.
    stuck = len(sel.get_map())
    sel.close()
    return socks, closed, stuck


def answered(socks, status):
    """How many of `socks` got an answer with `status` by now."""
    count = 0
    for s in socks:
        try:
            data = s.recv(256)
        except (BlockingIOError, ConnectionResetError):
            continue
        if data.startswith(b"HTTP/1.1 %d " % status):
            count += 1
    return count


def main(binary):
    svc = hp.Service(binary, nofile=CONNECTIONS + 1024, bounded_quarantine=True)
    for _ in range(50):
        hp.check_document(hp.timed_get()[1])
    time.sleep(1)
    rss_idle = svc.rss_kib()

    stop = threading.Event()
    probe = {"worst": 0.0, "count": 0, "error": None}

    def prober():
        try:
            while not stop.is_set():
                seconds, resp = hp.timed_get(timeout=10)
                hp.check_document(resp)
                probe["worst"] = max(probe["worst"], seconds)
                probe["count"] += 1
                stop.wait(0.1)
        except Exception as e:  # noqa: BLE001
            probe["error"] = f"{type(e).__name__}: {e}"

    t = threading.Thread(target=prober)
    t.start()
    try:
        for r in range(1, ROUNDS + 1):
            socks, closed, stuck = hold_partial_heads(CONNECTIONS, time.monotonic() + 60)
            time.sleep(1)
            rss_held = svc.rss_kib()
            refused = answered(socks, 431)
            gave_way = answered(socks, 408)
            for s in socks:
                s.close()
            time.sleep(SETTLE_SECONDS)
            rss_after = svc.rss_kib()
            hp.log(f"round {r}: RSS {rss_idle} KiB idle, {rss_held} KiB holding {CONNECTIONS} "
                   f"partial 1 MiB heads ({gave_way} answered 408 and {refused} 431, {closed} "
                   f"reset, {stuck} not read to the end), {rss_after} KiB {SETTLE_SECONDS} s "
                   "after they closed")
            hp.check(rss_held < MAX_HELD_KIB, f"round {r}: RSS {rss_held} KiB while held")
            hp.check(rss_after - rss_idle < MAX_BACK_KIB,
                     f"round {r}: RSS {rss_after} KiB after, {rss_idle} KiB idle")
            hp.check(probe["error"] is None, f"GET / failed: {probe['error']}")
            hp.check(svc.alive(), "service ended")
    finally:
        stop.set()
        t.join(timeout=30)
    hp.check(probe["error"] is None, f"GET / failed: {probe['error']}")
    hp.log(f"{probe['count']} GET / meanwhile, slowest {probe['worst'] * 1000:.1f} ms")
    hp.check(probe["worst"] < MAX_LATENCY, f"a GET / took {probe['worst']:.2f} s")
    svc.stop()
    hp.access_lines(svc.snapshot())


if __name__ == "__main__":
    hp.raise_nofile(CONNECTIONS + 1024)
    hp.run(main, time_limit=150)
