"""Ten thousand idle keep-alive connections are held, each after one answered request, and a new
connection is still answered at once. Prints the service's RSS while it holds them."""

import hostpulse_harness as hp

IDLE = hp.env_int("HP_IDLE_CONNECTIONS", 10000)
BATCH = 500  # below the listen backlog, so no connect waits for a SYN retransmission

def main(binary):
    svc = hp.Service(binary, nofile=IDLE + 1024)
    rss_start = svc.rss_kib()
    request = hp.request_bytes()
    held = []
    while len(held) < IDLE:
        batch = [hp.Conn(timeout=30) for _ in range(min(BATCH, IDLE - len(held)))]
        for c in batch:
            c.send(request)
        for c in batch:
            hp.check_document(c.read_response())
        held += batch
    rss_held = svc.rss_kib()

    seconds, resp = hp.timed_get(timeout=10)
    hp.check_document(resp)
    hp.check(seconds < 1, f"a new connection was answered after {seconds:.2f} s")
    # The held connections are still served, not dropped.
    for c in held[::1000]:
        hp.check_document(c.request())
    hp.check(svc.alive(), "service ended")
    hp.log(f"RSS {rss_start} KiB at start, {rss_held} KiB holding {IDLE} idle connections "
           f"({(rss_held - rss_start) * 1024 // IDLE} bytes each); a new connection answered in "
           f"{seconds * 1000:.1f} ms")
    for c in held:
        c.close()

if __name__ == "__main__":
    hp.raise_nofile(IDLE + 1024)
    hp.run(main, time_limit=180)
