"""No abort at start when threads are short. Under a small address-space limit (ulimit -v): at
400000 KiB the service serves, with as many worker threads as the limit lets it start, and under
tighter limits, down to where it cannot start a thread at all, it either serves in the same way
or writes a FATAL record and exits with status 1 before it ever prints the listening line. It
never dies by a signal and never follows the listening line with a fatal record. A sanitizer
build cannot run under an address-space limit, so the same is checked with a limit on the
threads of an unprivileged user (RLIMIT_NPROC), which every build can. Prints what happened at
each limit."""

import json
import os
import resource
import signal
import subprocess
import time

import hostpulse_harness as hp

SERVES_AT = 400000  # KiB
LIMITS = [SERVES_AT, 200000, 100000, 60000, 40000, 30000, 25000, 20000, 17500, 15000, 12500]


def attempt(binary, limit):
    proc = hp.spawn([binary], preexec=limit, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                    stderr=subprocess.PIPE)
    status, served = None, None
    deadline = time.monotonic() + 20
    while time.monotonic() < deadline and proc.poll() is None:
        try:
            conn = hp.Conn(timeout=10)
            served = conn.request().status
            conn.close()
            break
        except OSError:
            time.sleep(0.05)
    if proc.poll() is None:
        proc.send_signal(signal.SIGTERM)
    try:
        out, err = proc.communicate(timeout=15)
    except subprocess.TimeoutExpired:
        proc.kill()
        out, err = proc.communicate(timeout=10)
    status = proc.returncode
    return status, served, out.split(b"\n"), err


def judge(label, status, served, lines, err):
    """Checks one start; returns "served", "fatal" or "unloadable"."""
    if status == 127 and b"error while loading shared libraries" in err:
        hp.log(f"{label}: the loader cannot map the libraries; nothing of ours ran")
        return "unloadable"
    listening = [i for i, l in enumerate(lines) if hp.LISTENING.encode() in l]
    fatal = [i for i, l in enumerate(lines) if b'"level":"FATAL"' in l]
    # Ended by the test's SIGTERM after serving, or by its own exit: by nothing else.
    hp.check(status >= 0 or (listening and status == -signal.SIGTERM),
             f"{label}: ended by signal {-status}; stderr {err[-300:]!r}")
    hp.check(not err, f"{label}: wrote to standard error: {err[-300:]!r}")
    if listening:
        hp.check(served == 200, f"{label}: listening, but GET / gave {served}")
        hp.check(not fatal, f"{label}: a fatal record after the listening line: "
                            f"{[lines[i][:300] for i in fatal]!r}")
        hp.check(status == -signal.SIGTERM, f"{label}: served, then exit status {status}")
        note = [l for l in lines[:listening[0]] if b"worker threads" in l]
        hp.log(f"{label}: served" + (f" ({note[0].decode().strip()})" if note else ""))
        return "served"
    hp.check(status == 1 and len(fatal) == 1,
             f"{label}: no listening line, exit status {status}, {len(fatal)} fatal records; "
             f"output {b''.join(lines)[-400:]!r}")
    hp.log(f"{label}: FATAL before listening, exit status 1: "
           f"{json.loads(lines[fatal[0]])['message']}")
    return "fatal"


def address_space(binary):
    for kib in LIMITS:
        def limit(kib=kib):
            resource.setrlimit(resource.RLIMIT_AS, (kib << 10, kib << 10))
        outcome = judge(f"ulimit -v {kib}", *attempt(binary, limit))
        hp.check(kib != SERVES_AT or outcome == "served", f"{kib} KiB: does not serve")
        if outcome != "served":
            break


def thread_limit(binary):
    if os.geteuid() != 0:
        hp.log("not root: the thread limit of another user is not tried")
        return
    nobody = 65534
    # Beside the main thread: the output writer alone, then one worker, then a few.
    for threads in (2, 3, 6):
        def limit(threads=threads):
            resource.setrlimit(resource.RLIMIT_NPROC, (threads, threads))
            os.setgid(nobody)
            os.setgroups([])
            os.setuid(nobody)
        judge(f"{threads} threads for the user", *attempt(binary, limit))


def main(binary):
    if hp.SANITIZER == "none":
        address_space(binary)
    else:
        hp.log("a sanitizer build reserves terabytes of address space: ulimit -v is not tried")
    thread_limit(binary)


if __name__ == "__main__":
    hp.run(main, time_limit=200)
