"""True rates when requests overlap: clients on 1, 8 and 64 keep-alive connections ask GET / as
fast as they are answered, in a network namespace where loopback carries nothing but their
traffic. The highest rate a document reports ("up", "down") may exceed the median of the rates
reported by what real bursts explain, a few times, never by the hundreds of times that pairing
one snapshot's time with another's counters gave. Prints, for each level, the answers, what
loopback moved on average (from /proc/net/dev) and the median and highest rates reported, each
highest also as a multiple of the average."""

import json
import multiprocessing
import os
import selectors
import socket
import time

import hostpulse_harness as hp

LEVELS = [1, 8, 64]
SECONDS = 3.0
MAX_REQUESTS = hp.env_int("HP_RATE_REQUESTS", 200_000)  # per level, over all processes
PROCESSES = 4
# A few times the median is what bursts of answers give over the short gaps between snapshots;
# crossed pairs gave hundreds of times.
MAX_RATIO = 25
REQUEST = hp.request_bytes()


def loopback_bytes():
    with open("/proc/self/net/dev") as f:
        for line in f:
            name, _, rest = line.partition(":")
            if name.strip() == "lo":
                fields = rest.split()
                return int(fields[0]), int(fields[8])  # received, sent
    raise hp.Failure("no lo in /proc/self/net/dev")


def client(conns, deadline, budget, out):
    """Keeps `conns` connections busy until `deadline` or `budget` answers; returns the highest
    up and down rates seen and the number of answers."""
    sel = selectors.DefaultSelector()
    for _ in range(conns):
        s = socket.create_connection(("127.0.0.1", hp.PORT), timeout=10)
        s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        s.setblocking(False)
        s.sendall(REQUEST)
        sel.register(s, selectors.EVENT_READ, bytearray())
    answers, ups, downs, errors = 0, [], [], []
    while answers < budget and time.monotonic() < deadline:
        for key, _ in sel.select(timeout=1):
            s, buf = key.fileobj, key.data
            chunk = s.recv(65536)
            if not chunk:
                errors.append("connection closed")
                sel.unregister(s)
                continue
            buf += chunk
            while True:
                head_end = buf.find(b"\r\n\r\n")
                if head_end < 0:
                    break
                head = bytes(buf[:head_end]).decode("latin-1")
                length = 0
                for h in head.split("\r\n")[1:]:
                    name, _, value = h.partition(":")
                    if name.strip().lower() == "content-length":
                        length = int(value)
                if len(buf) < head_end + 4 + length:
                    break
                body = bytes(buf[head_end + 4:head_end + 4 + length])
                del buf[:head_end + 4 + length]
                if not head.startswith("HTTP/1.1 200 "):
                    errors.append(head.split("\r\n")[0])
                    continue
                io = json.loads(body)["netIO"]
                ups.append(io["up"])
                downs.append(io["down"])
                answers += 1
                s.send(REQUEST)
    for key in list(sel.get_map().values()):
        key.fileobj.close()
    out.put((answers, ups, downs, errors[:3]))


def level(conns):
    per = [conns // PROCESSES + (1 if i < conns % PROCESSES else 0) for i in range(PROCESSES)]
    per = [n for n in per if n > 0]
    queue = multiprocessing.Queue()
    rx0, tx0 = loopback_bytes()
    t0 = time.monotonic()
    deadline = t0 + SECONDS
    procs = [multiprocessing.Process(target=client,
                                     args=(n, deadline, MAX_REQUESTS // len(per), queue))
             for n in per]
    for p in procs:
        p.start()
    results = [queue.get(timeout=SECONDS + 60) for _ in procs]
    for p in procs:
        p.join(timeout=10)
    t1 = time.monotonic()
    rx1, tx1 = loopback_bytes()
    errors = [e for r in results for e in r[3]]
    hp.check(not errors, f"{conns} connections: {errors[:3]}")
    answers = sum(r[0] for r in results)
    hp.check(answers > 0, f"{conns} connections: no answers")
    ups = sorted(v for r in results for v in r[1])
    downs = sorted(v for r in results for v in r[2])
    avg_up, avg_down = (tx1 - tx0) / (t1 - t0), (rx1 - rx0) / (t1 - t0)
    med_up, med_down = max(ups[len(ups) // 2], 1), max(downs[len(downs) // 2], 1)
    hp.log(f"{conns:2d} connections: {answers} answers; loopback {avg_up / 1e6:.1f} MB/s sent, "
           f"{avg_down / 1e6:.1f} MB/s received on average; reported up: median "
           f"{med_up / 1e6:.1f}, highest {ups[-1] / 1e6:.1f} MB/s ({ups[-1] / avg_up:.1f}x the "
           f"average, {ups[-1] / med_up:.1f}x the median); down: highest {downs[-1] / 1e6:.1f} "
           f"MB/s ({downs[-1] / avg_down:.1f}x, {downs[-1] / med_down:.1f}x)")
    # Against the median of the rates reported, not the run's average: on a loaded machine the
    # clients stall, which lowers the average but not what a snapshot between two quick requests
    # sees.
    return ups[-1] / med_up, downs[-1] / med_down


def main(binary):
    svc = hp.Service(binary)
    try:
        worst = []
        for conns in LEVELS:
            worst.append((conns, *level(conns)))
        hp.check(svc.alive(), "the service ended")
    finally:
        svc.stop()
    for conns, up, down in worst:
        hp.check(up <= MAX_RATIO and down <= MAX_RATIO,
                 f"{conns} connections: highest rates {up:.0f}x and {down:.0f}x the median, "
                 f"more than {MAX_RATIO}x")


if __name__ == "__main__":
    hp.run(main, time_limit=120)
