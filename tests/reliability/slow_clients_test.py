"""Slow clients cost bounded memory, give it back and never lock out prompt ones.

Two floods, one after the other, while a prober keeps asking GET / on new connections and a few
idle keep-alive connections wait between requests:
- drip: 5,000 connections that send a request head one byte every 3 s;
- partial heads: 15,000 connections that each send 8 KiB of a head that never ends, in two waves,
  more than the read budget holds, so heads of the first wave, which have waited longest, are
  closed to make room for the second.
Prints RSS at idle, during each flood and after its connections closed; checks that every probe
is answered, that the oldest heads and only they are closed, that the idle connections stay, and
(on the release binary) that the buffers stay within the budget during a flood and that RSS comes
back to within 16 MiB of idle after it."""

import errno
import selectors
import socket
import threading
import time

import hostpulse_harness as hp

DRIP_CONNECTIONS = hp.env_int("HP_DRIP_CONNECTIONS", 5000)
DRIP_SECONDS = hp.env_int("HP_DRIP_SECONDS", 15)
DRIP_INTERVAL = 3.0
HEAD_CONNECTIONS = hp.env_int("HP_PARTIAL_CONNECTIONS", 15000)
HEAD_BYTES = 8 << 10
IDLE_KEPT = 20
SETTLE_SECONDS = 5
WAVE_PAUSE = 3
CONNECT_BATCH = 500  # below the listen backlog: no connect waits for a SYN retransmission

# What the service may take beyond idle: the read budget (64 MiB, so 8,192 heads of 8 KiB) for
# the buffers, a few KiB for each open connection's session (its frames and socket records, 3.3
# KiB on the release binary), and a margin for the allocator. A sanitizer's allocator keeps far
# more: the memory bounds are for the release binary, sanitizer builds show only that the floods
# end, the probes are answered and the oldest heads give way.
RELEASE = hp.SANITIZER == "none"
BUDGET_KIB = 64 << 10
PER_CONNECTION_KIB = 4
MARGIN_KIB = 8 << 10
MAX_BACK_KIB = 16 << 10
MAX_LATENCY = 1.0 if RELEASE else 5.0
HEAD = b"GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Pad: "


def connect_all(n):
    """Opens `n` non-blocking connections in batches; returns them once all are established."""
    socks = []
    while len(socks) < n:
        batch = []
        sel = selectors.DefaultSelector()
        for _ in range(min(CONNECT_BATCH, n - len(socks))):
            s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
            s.setblocking(False)
            err = s.connect_ex(("127.0.0.1", hp.PORT))
            hp.check(err in (0, errno.EINPROGRESS), f"connect: {errno.errorcode.get(err, err)}")
            sel.register(s, selectors.EVENT_WRITE)
            batch.append(s)
        deadline = time.monotonic() + 30
        while sel.get_map() and time.monotonic() < deadline:
            for key, _ in sel.select(timeout=1):
                err = key.fileobj.getsockopt(socket.SOL_SOCKET, socket.SO_ERROR)
                hp.check(err == 0, f"connect: {errno.errorcode.get(err, err)}")
                sel.unregister(key.fileobj)
        hp.check(not sel.get_map(), "connections not established within 30 s")
        sel.close()
        socks += batch
    return socks


def closed_by_service(s):
    """True when the service has closed `s`: an end of stream or a reset, after an answer (408)
    or none; False while it is open with nothing more to read."""
    while True:
        try:
            if not s.recv(4096):
                return True
        except BlockingIOError:
            return False
        except OSError:
            return True


class Prober:
    """GET / on a new connection every 50 ms; keeps the slowest time and the first failure."""

    def __init__(self):
        self.stop = threading.Event()
        self.worst, self.count, self.error = 0.0, 0, None
        self.thread = threading.Thread(target=self._run)
        self.thread.start()

    def _run(self):
        while not self.stop.is_set():
            try:
                seconds, resp = hp.timed_get(timeout=10)
                hp.check_document(resp)
            except Exception as e:  # noqa: BLE001
                self.error = self.error or f"{type(e).__name__}: {e}"
                return
            self.worst = max(self.worst, seconds)
            self.count += 1
            self.stop.wait(0.05)

    def finish(self):
        self.stop.set()
        self.thread.join(timeout=30)
        return self.count, self.worst, self.error


def settle(svc, socks):
    """Closes `socks` and gives the service time to let go of them; returns its RSS then."""
    for s in socks:
        s.close()
    time.sleep(SETTLE_SECONDS)
    return svc.rss_kib()


def check_flood(name, worst, error, rss_idle, rss_during, rss_after, most_during):
    hp.check(error is None, f"{name}: a GET / failed: {error}")
    hp.check(worst < MAX_LATENCY, f"{name}: a GET / took {worst:.2f} s")
    if RELEASE:
        hp.check(rss_during < most_during,
                 f"{name}: RSS {rss_during} KiB during, more than {most_during} KiB")
        hp.check(rss_after - rss_idle < MAX_BACK_KIB,
                 f"{name}: RSS {rss_after} KiB after, {rss_idle} KiB idle")


def drip(svc, rss_idle):
    socks = connect_all(DRIP_CONNECTIONS)
    prober = Prober()
    sent = 0
    rss_during = 0
    end = time.monotonic() + DRIP_SECONDS
    while True:
        for s in socks:
            try:
                s.send(HEAD[sent % len(HEAD):sent % len(HEAD) + 1])
            except OSError:
                pass
        sent += 1
        time.sleep(1)
        rss_during = max(rss_during, svc.rss_kib())
        if time.monotonic() >= end:
            break
        time.sleep(DRIP_INTERVAL - 1)
    probes, worst, error = prober.finish()
    closed = sum(closed_by_service(s) for s in socks)
    rss_after = settle(svc, socks)
    hp.log(f"drip: {DRIP_CONNECTIONS} connections sending a byte every {DRIP_INTERVAL:.0f} s for "
           f"{DRIP_SECONDS} s: RSS {rss_idle} KiB idle, {rss_during} KiB during, {rss_after} KiB "
           f"{SETTLE_SECONDS} s after they closed; {closed} closed by the service; {probes} "
           f"GET / meanwhile, slowest {worst * 1000:.1f} ms")
    # A few bytes each fit the budget many times over: no one has to give way. A head that comes
    # a byte at a time holds a small buffer, not a page.
    hp.check(closed == 0, f"drip: the service closed {closed} connections")
    check_flood("drip", worst, error, rss_idle, rss_during, rss_after,
                rss_idle + DRIP_CONNECTIONS * PER_CONNECTION_KIB + MARGIN_KIB)


def closed_counter():
    """hostpulse_http_partial_heads_closed_total of a scrape."""
    status, text, _ = hp.fetch("/metrics")
    hp.check(status == 200, f"GET /metrics answered {status}")
    for line in text.splitlines():
        if line.startswith("hostpulse_http_partial_heads_closed_total "):
            return int(line.split()[1])
    raise hp.Failure("no hostpulse_http_partial_heads_closed_total in the scrape")


def partial_heads(svc, rss_idle):
    payload = HEAD + b"p" * (HEAD_BYTES - len(HEAD))
    prober = Prober()
    socks = []
    # Two waves, the second once the service has read the first: every head of the first has
    # waited longer than any of the second, whatever order the workers read each wave in.
    half = HEAD_CONNECTIONS // 2
    for wave in (half, HEAD_CONNECTIONS - half):
        end = len(socks) + wave
        while len(socks) < end:
            batch = connect_all(min(CONNECT_BATCH, end - len(socks)))
            for s in batch:
                try:
                    s.send(payload)
                except OSError:
                    pass
            socks += batch
        time.sleep(WAVE_PAUSE)
    rss_during = svc.rss_kib()
    probes, worst, error = prober.finish()
    closed = [closed_by_service(s) for s in socks]
    older, younger = sum(closed[:half]), sum(closed[half:])
    counted = closed_counter()
    rss_after = settle(svc, socks)
    hp.log(f"partial heads: {HEAD_CONNECTIONS} connections holding {HEAD_BYTES >> 10} KiB each: "
           f"RSS {rss_idle} KiB idle, {rss_during} KiB during, {rss_after} KiB {SETTLE_SECONDS} s "
           f"after they closed; closed by the service: {older} of the first wave, {younger} of "
           f"the second, {counted} in hostpulse_http_partial_heads_closed_total; {probes} GET / "
           f"meanwhile, slowest {worst * 1000:.1f} ms")
    fit = BUDGET_KIB // (HEAD_BYTES >> 10)
    hp.check(older + younger >= HEAD_CONNECTIONS - fit,
             f"partial heads: {older + younger} closed, the budget holds only {fit}")
    hp.check(younger == 0, f"partial heads: {younger} of the second wave closed")
    # Every head the clients saw closed is counted for the operator, and none that stayed open.
    hp.check(older <= counted <= HEAD_CONNECTIONS,
             f"partial heads: {counted} counted closed, the clients saw {older}")
    alive = HEAD_CONNECTIONS - older - younger
    check_flood("partial heads", worst, error, rss_idle, rss_during, rss_after,
                rss_idle + BUDGET_KIB + alive * PER_CONNECTION_KIB + MARGIN_KIB)


def main(binary):
    svc = hp.Service(binary, nofile=HEAD_CONNECTIONS + 1024, bounded_quarantine=True)
    for _ in range(50):
        hp.check_document(hp.timed_get()[1])
    idle = [hp.Conn(timeout=10) for _ in range(IDLE_KEPT)]
    for c in idle:
        hp.check_document(c.request())
    time.sleep(1)
    rss_idle = svc.rss_kib()

    drip(svc, rss_idle)
    partial_heads(svc, rss_idle)

    # Keep-alive connections waiting between requests hold no read buffer and are never closed.
    for c in idle:
        hp.check_document(c.request())
        c.close()
    hp.check(svc.alive(), "service ended")
    svc.stop()
    hp.access_lines(svc.snapshot())


if __name__ == "__main__":
    hp.raise_nofile(HEAD_CONNECTIONS + 1024)
    hp.run(main, time_limit=240)
