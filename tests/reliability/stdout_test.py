"""Standard output under stress: long access lines from concurrent clients through a pipe stay
whole lines, one per request; a FIFO that nobody reads never holds up answers, and once it is
read again one record says how many lines were dropped; closed standard descriptors at start get
/dev/null, so no descriptor of the service receives the log."""

import collections
import json
import os
import re
import subprocess
import tempfile
import threading
import time

import hostpulse_harness as hp

CLIENTS = 16
REQUESTS = hp.env_int("HP_STDOUT_REQUESTS", 100)  # per client
LONG_AGENT = 60_000
STUCK_REQUESTS = hp.env_int("HP_STUCK_REQUESTS", 4000)
STUCK_AGENT = 4000  # 4000 lines of 4 KB: well past the service's queue and the FIFO
MAX_LATENCY = 1.0
DROPPED = re.compile(r"^stdout: (\d+) lines? dropped while standard output was not being read$")


def long_lines_through_a_pipe(binary, tmp):
    # cat reads the pipe as fast as the service writes, as the journal would; the lines then wait
    # in a file.
    path = os.path.join(tmp, "stdout.log")
    read_end, write_end = os.pipe()
    with open(path, "wb") as out:
        cat = hp.spawn(["cat"], stdin=read_end, stdout=out)
    os.close(read_end)
    svc = hp.Service(binary, stdout=write_end)
    os.close(write_end)
    start = threading.Barrier(CLIENTS)
    errors = []

    def client(i):
        try:
            agent = f"agent-{i}-" + ("x" * LONG_AGENT if i % 2 else "short")
            conn = hp.Conn(timeout=30)
            start.wait()
            for _ in range(REQUESTS):
                hp.check_document(conn.request(headers=[("User-Agent", agent)]))
            conn.close()
        except Exception as e:  # noqa: BLE001
            start.abort()
            errors.append(f"client {i}: {type(e).__name__}: {e}")

    try:
        threads = [threading.Thread(target=client, args=(i,)) for i in range(CLIENTS)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        hp.check(not errors, "; ".join(errors[:3]))
        hp.check_document(hp.Conn().request(headers=[("User-Agent", "last")]))
        deadline = time.monotonic() + 60
        while time.monotonic() < deadline:
            with open(path, "rb") as f:
                if b'"user_agent":"last"' in f.read():
                    break
            time.sleep(0.2)
        hp.check(svc.alive(), "service ended")
    finally:
        svc.stop()
        cat.wait(timeout=10)
    with open(path, "rb") as f:
        lines = f.read().splitlines(keepends=True)
    entries = hp.access_lines(lines)  # every line whole JSON
    others = [l[:200] for l in hp.output_after_listening(lines) if b'"method"' not in l]
    hp.check(not others, f"lines other than access lines: {others[:2]}")
    per = collections.Counter(e["user_agent"].split("-")[:2][-1] for e in entries)
    for i in range(CLIENTS):
        hp.check(per[str(i)] == REQUESTS, f"client {i}: {per[str(i)]} access lines")
    hp.check(per["last"] == 1 and len(entries) == CLIENTS * REQUESTS + 1,
             f"{len(entries)} access lines for {CLIENTS * REQUESTS + 1} requests")
    hp.log(f"{CLIENTS} clients x {REQUESTS} requests through a pipe, half with {LONG_AGENT} B "
           f"user agents: {len(entries)} whole access lines, one per request")


def stuck_fifo(binary, tmp):
    path = os.path.join(tmp, "stdout.fifo")
    os.mkfifo(path)
    # Opened for reading and writing, so the open does not wait and a reader exists; nobody reads
    # from it until the requests are done.
    fifo = os.open(path, os.O_RDWR | os.O_NONBLOCK)
    out = os.open(path, os.O_WRONLY)
    svc = hp.Service(binary, stdout=out)
    os.close(out)
    try:
        agent = [("User-Agent", "stuck-" + "s" * STUCK_AGENT)]
        conns = [hp.Conn(timeout=10) for _ in range(8)]
        worst = 0.0
        for n in range(STUCK_REQUESTS):
            t0 = time.monotonic()
            hp.check_document(conns[n % len(conns)].request(headers=agent))
            worst = max(worst, time.monotonic() - t0)
        hp.check(worst < MAX_LATENCY, f"with stdout stuck a request took {worst:.2f} s")
        hp.check(svc.alive(), "service ended")
        # Drain the FIFO until the dropped-lines record shows, then ask once more.
        data = b""
        deadline = time.monotonic() + 30
        while b"lines dropped" not in data and time.monotonic() < deadline:
            try:
                data += os.read(fifo, 1 << 20)
            except BlockingIOError:
                time.sleep(0.01)
        hp.check_document(conns[0].request(headers=[("User-Agent", "after")]))
        while b'"user_agent":"after"' not in data and time.monotonic() < deadline:
            try:
                data += os.read(fifo, 1 << 20)
            except BlockingIOError:
                time.sleep(0.01)
        for c in conns:
            c.close()
    finally:
        svc.stop()
        os.close(fifo)
    lines = data.split(b"\n")[:-1]
    after = next(i for i, l in enumerate(lines) if hp.LISTENING.encode() in l) + 1
    access, dropped, records = 0, 0, []
    for l in lines[after:]:
        obj = json.loads(l)  # every line whole JSON
        if "method" in obj:
            access += 1
            continue
        m = DROPPED.match(obj.get("message", ""))
        hp.check(m is not None and obj["level"] == "ERROR", f"unexpected record {l[:200]!r}")
        records.append(obj)
        dropped += int(m.group(1))
    hp.check(len(records) == 1, f"{len(records)} dropped-lines records")
    hp.check(access + dropped == STUCK_REQUESTS + 1,
             f"{access} access lines + {dropped} dropped for {STUCK_REQUESTS + 1} requests")
    hp.log(f"{STUCK_REQUESTS} requests with stdout a FIFO nobody read: slowest {worst * 1000:.1f} "
           f"ms; once drained {access} access lines, then the record of {dropped} dropped lines")


def closed_stdio(binary):
    def close_std():
        os.close(0)
        os.close(2)
    # The pre-exec step closes 1 as well.
    svc = hp.Service(binary, stdout=subprocess.DEVNULL,
                     preexec=lambda: (close_std(), os.close(1)))
    try:
        hp.check_document(hp.Conn().request())
        for fd in (0, 1, 2):
            target = os.readlink(f"/proc/{svc.pid}/fd/{fd}")
            hp.check(target == "/dev/null", f"descriptor {fd} of the service is {target}")
        hp.check_document(hp.Conn().request())
    finally:
        svc.stop()
    hp.log("started with descriptors 0, 1 and 2 closed: all three are /dev/null, requests served")


def main(binary):
    with tempfile.TemporaryDirectory() as tmp:
        long_lines_through_a_pipe(binary, tmp)
        stuck_fifo(binary, tmp)
    closed_stdio(binary)


if __name__ == "__main__":
    hp.run(main, time_limit=200)
