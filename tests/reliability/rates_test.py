"""True rates when requests overlap: clients on 1, 8 and 64 keep-alive connections ask GET / as
fast as they are answered, in a network namespace where loopback carries nothing but their
traffic. Every rate a document reports ("up", "down") is compared with what loopback moved on
average over the run (from /proc/net/dev): the highest may exceed it only by what real bursts
explain, never by the orders of magnitude that pairing one snapshot's time with another's
counters gives. Prints, for each level, the requests, the average and the highest rates."""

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
# A few times the average is what bursts of answers give over the short gaps between snapshots;
# crossed pairs gave a hundred times and more.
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
    answers, up, down, errors = 0, 0, 0, []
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
                up, down = max(up, io["up"]), max(down, io["down"])
                answers += 1
                s.send(REQUEST)
    for key in list(sel.get_map().values()):
        key.fileobj.close()
    out.put((answers, up, down, errors[:3]))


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
    up, down = max(r[1] for r in results), max(r[2] for r in results)
    avg_up, avg_down = (tx1 - tx0) / (t1 - t0), (rx1 - rx0) / (t1 - t0)
    hp.log(f"{conns:2d} connections: {answers} answers, loopback {avg_up / 1e6:.1f} MB/s sent and "
           f"{avg_down / 1e6:.1f} MB/s received on average; highest up {up / 1e6:.1f} MB/s "
           f"({up / avg_up:.1f}x), down {down / 1e6:.1f} MB/s ({down / avg_down:.1f}x)")
    hp.check(answers > 0, f"{conns} connections: no answers")
    return up / avg_up, down / avg_down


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
                 f"{conns} connections: highest rates {up:.0f}x and {down:.0f}x the average, "
                 f"more than {MAX_RATIO}x")


if __name__ == "__main__":
    hp.run(main, time_limit=120)
