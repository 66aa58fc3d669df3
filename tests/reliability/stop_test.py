"""Nothing lost at a stop. With standard output a pipe that nobody reads for a while, thousands of
answered requests leave their access lines queued in the service (more than its queue holds, so
some are dropped); SIGTERM then ends it within a few seconds, and once the pipe is read every
request has its access line or is counted in the one dropped-lines record, and the process ended
by SIGTERM, as it did before it handled the signal. SIGINT ends it the same way and SIGHUP keeps
its default action. As PID 1 of a PID namespace, where the kernel drops signals with default
actions, SIGTERM ends it too, with exit status 143. A second signal during the stop ends it at
once, as PID 1 as well. Prints the lines kept and dropped and how
long each stop took."""

import json
import os
import re
import signal
import subprocess
import threading
import time

import hostpulse_harness as hp

REQUESTS = hp.env_int("HP_STOP_REQUESTS", 6000)
AGENT = "stop-" + "a" * 1000  # some 1.3 KB an access line: 6000 of them pass the 4 MiB queue
STOP_BOUND = 5.0  # what the service allows itself, answers and output together
SLACK = 3.0 if hp.SANITIZER == "none" else 10.0
# A second signal ends it at once: well before the 2.5 s the output would still be waited for.
SECOND_BOUND = 1.0 if hp.SANITIZER == "none" else 1.5
DROPPED = re.compile(r"^stdout: (\d+) lines? dropped while standard output was not being read$")


def start(argv, stdout):
    proc = hp.spawn(argv, stdin=subprocess.DEVNULL, stdout=stdout)
    deadline = time.monotonic() + 20
    while time.monotonic() < deadline:
        try:
            hp.Conn(timeout=5).close()
            return proc
        except OSError:
            if proc.poll() is not None:
                raise hp.Failure(f"{argv} ended with status {proc.returncode} before listening")
            time.sleep(0.05)
    proc.kill()
    raise hp.Failure(f"{argv} did not start listening")


def stop_with_queued_lines(binary):
    read_end, write_end = os.pipe()
    proc = start([binary], write_end)
    os.close(write_end)
    try:
        conns = [hp.Conn(timeout=30) for _ in range(8)]
        for n in range(REQUESTS):
            hp.check_document(conns[n % len(conns)].request(headers=[("User-Agent", AGENT)]))
        for c in conns:
            c.close()
        t0 = time.monotonic()
        proc.send_signal(signal.SIGTERM)
        # Only now is the pipe read: everything must still come out.
        chunks = []
        reader = threading.Thread(target=lambda: chunks.extend(iter(
            lambda: os.read(read_end, 1 << 20), b"")), daemon=True)
        reader.start()
        proc.wait(timeout=STOP_BOUND + SLACK)
        took = time.monotonic() - t0
        reader.join(timeout=10)
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.wait(timeout=10)
        os.close(read_end)
    hp.check(proc.returncode == -signal.SIGTERM,
             f"exit status {proc.returncode}, not the end by SIGTERM")
    lines = b"".join(chunks).split(b"\n")
    hp.check(lines[-1] == b"", f"a torn last line: {lines[-1][:200]!r}")
    access, dropped, records = 0, 0, 0
    for l in hp.output_after_listening(lines[:-1]):
        obj = json.loads(l)
        if "method" in obj:
            access += 1
            continue
        m = DROPPED.match(obj.get("message", ""))
        hp.check(m is not None, f"unexpected line {l[:200]!r}")
        records += 1
        dropped += int(m.group(1))
    hp.log(f"SIGTERM with {REQUESTS} answered requests queued: {access} access lines and a record "
           f"of {dropped} dropped; ended by SIGTERM after {took:.2f} s")
    hp.check(access + dropped == REQUESTS,
             f"{access} access lines + {dropped} dropped for {REQUESTS} requests")
    hp.check(records <= 1 and (dropped == 0) == (records == 0),
             f"{records} dropped-lines records for {dropped} dropped lines")
    hp.check(took <= STOP_BOUND + SLACK, f"the stop took {took:.1f} s")


def plain_signals(binary):
    for sig in (signal.SIGINT, signal.SIGHUP):
        proc = start([binary], subprocess.DEVNULL)
        try:
            hp.check_document(hp.Conn().request())
            t0 = time.monotonic()
            proc.send_signal(sig)
            proc.wait(timeout=STOP_BOUND + SLACK)
        finally:
            if proc.poll() is None:
                proc.kill()
                proc.wait(timeout=10)
        hp.log(f"{sig.name}: ended by {signal.Signals(-proc.returncode).name if proc.returncode < 0 else proc.returncode} "
               f"after {time.monotonic() - t0:.2f} s")
        hp.check(proc.returncode == -sig, f"{sig.name}: exit status {proc.returncode}")


def children(pid):
    with open(f"/proc/{pid}/task/{pid}/children") as f:
        return [int(p) for p in f.read().split()]


def as_pid_one(binary):
    try:
        subprocess.run(["unshare", "--pid", "--fork", "true"], check=True, timeout=10,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    except (OSError, subprocess.SubprocessError):
        hp.log("no PID namespace can be made here: the PID 1 case is not tried")
        return False
    proc = start(["unshare", "--pid", "--fork", binary], subprocess.DEVNULL)
    try:
        hp.check_document(hp.Conn().request())
        kids = children(proc.pid)
        hp.check(len(kids) == 1, f"unshare's children: {kids}")
        with open(f"/proc/{kids[0]}/status") as f:
            nspid = [l.split()[-1] for l in f if l.startswith("NSpid:")]
        hp.check(nspid == ["1"], f"the service is PID {nspid} in its namespace, not 1")
        t0 = time.monotonic()
        os.kill(kids[0], signal.SIGTERM)
        try:
            proc.wait(timeout=STOP_BOUND + SLACK)
        except subprocess.TimeoutExpired:
            raise hp.Failure("as PID 1 the service ignored SIGTERM")
        took = time.monotonic() - t0
    finally:
        if proc.poll() is None:
            for k in children(proc.pid):
                os.kill(k, signal.SIGKILL)
            proc.wait(timeout=10)
    hp.log(f"PID 1 of a PID namespace: SIGTERM ended it with status {proc.returncode} after "
           f"{took:.2f} s")
    hp.check(proc.returncode in (143, -signal.SIGTERM), f"exit status {proc.returncode}")
    return True


def second_signal(binary, pid_one):
    """With lines queued for a pipe nobody reads, the first SIGTERM waits for them to drain; a
    second one ends the process at once, as PID 1 of a PID namespace too."""
    read_end, write_end = os.pipe()
    argv = ["unshare", "--pid", "--fork", binary] if pid_one else [binary]
    proc = start(argv, write_end)
    os.close(write_end)
    try:
        target = proc.pid
        if pid_one:
            kids = children(proc.pid)
            hp.check(len(kids) == 1, f"unshare's children: {kids}")
            target = kids[0]
        conn = hp.Conn(timeout=30)
        for _ in range(400):  # some 500 KB of access lines: the pipe is full, the queue is not
            hp.check_document(conn.request(headers=[("User-Agent", AGENT)]))
        conn.close()
        os.kill(target, signal.SIGTERM)
        time.sleep(0.5)
        hp.check(proc.poll() is None, "the first SIGTERM did not wait for the queued lines")
        t0 = time.monotonic()
        os.kill(target, signal.SIGTERM)
        try:
            proc.wait(timeout=SECOND_BOUND)
        except subprocess.TimeoutExpired:
            raise hp.Failure(f"{'as PID 1 ' if pid_one else ''}a second SIGTERM did not end it "
                             f"at once")
        took = time.monotonic() - t0
    finally:
        if proc.poll() is None:
            for k in children(proc.pid) if pid_one else []:
                os.kill(k, signal.SIGKILL)
            proc.kill()
            proc.wait(timeout=10)
        os.close(read_end)
    hp.log(f"{'PID 1: ' if pid_one else ''}a second SIGTERM ended it with status "
           f"{proc.returncode} after {took:.2f} s")
    hp.check(proc.returncode in (143, -signal.SIGTERM), f"exit status {proc.returncode}")


def main(binary):
    stop_with_queued_lines(binary)
    plain_signals(binary)
    second_signal(binary, pid_one=False)
    if as_pid_one(binary):
        second_signal(binary, pid_one=True)


if __name__ == "__main__":
    hp.run(main, time_limit=200)
