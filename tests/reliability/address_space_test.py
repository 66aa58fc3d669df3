"""No abort at start under a small address-space limit (ulimit -v). At 400000 KiB the service
serves, with as many worker threads as the limit lets it start; under tighter limits, down to
where it cannot start a thread at all, it either serves in the same way or writes a FATAL record
and exits with status 1 before it ever prints the listening line. It never dies by a signal and
never follows the listening line with a fatal record. Prints what happened at each limit."""

import json
import resource
import signal
import subprocess
import time

import hostpulse_harness as hp

SERVES_AT = 400000  # KiB
LIMITS = [SERVES_AT, 200000, 100000, 60000, 40000, 30000, 25000, 20000, 17500, 15000, 12500]


def attempt(binary, kib):
    def limit():
        resource.setrlimit(resource.RLIMIT_AS, (kib << 10, kib << 10))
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


def main(binary):
    if hp.SANITIZER != "none":
        hp.skip("a sanitizer build reserves terabytes of address space")
    fatal_seen = False
    for kib in LIMITS:
        status, served, lines, err = attempt(binary, kib)
        if status == 127 and b"error while loading shared libraries" in err:
            hp.log(f"{kib} KiB: the loader cannot map the libraries; nothing of ours ran")
            break
        listening = [i for i, l in enumerate(lines) if hp.LISTENING.encode() in l]
        fatal = [i for i, l in enumerate(lines) if b'"level":"FATAL"' in l]
        # Ended by the test's SIGTERM after serving, or by its own exit: by nothing else.
        hp.check(status >= 0 or (listening and status == -signal.SIGTERM),
                 f"{kib} KiB: ended by signal {-status}; stderr {err[-300:]!r}")
        hp.check(not err, f"{kib} KiB: wrote to standard error: {err[-300:]!r}")
        if listening:
            hp.check(served == 200, f"{kib} KiB: listening, but GET / gave {served}")
            hp.check(not fatal, f"{kib} KiB: a fatal record after the listening line: "
                                f"{[lines[i][:300] for i in fatal]!r}")
            hp.check(status == -signal.SIGTERM, f"{kib} KiB: served, then exit status {status}")
            note = [l for l in lines[:listening[0]] if b"worker threads" in l]
            hp.log(f"{kib} KiB: served" + (f" ({note[0].decode().strip()})" if note else ""))
        else:
            hp.check(status == 1 and len(fatal) == 1,
                     f"{kib} KiB: no listening line, exit status {status}, "
                     f"{len(fatal)} fatal records; output {b''.join(lines)[-400:]!r}")
            message = json.loads(lines[fatal[0]])["message"]
            hp.log(f"{kib} KiB: FATAL before listening, exit status 1: {message}")
            fatal_seen = True
        hp.check(kib != SERVES_AT or listening, f"{kib} KiB: does not serve")
        if fatal_seen:
            break
    if not fatal_seen:
        hp.log("no limit tried was tight enough for the fatal record")


if __name__ == "__main__":
    hp.run(main, time_limit=200)
