"""Failing requests cost no memory: with the stat file missing, every GET / faults, is answered
500 and leaves a recovery record with a stack trace. A hundred of them, spread over every worker
(each on a connection of its own, which the service hands out in turn), leave RSS within a few
MiB of idle, for the binary as built and for a stripped copy, whose traces fall back on the
dynamic symbols. Prints RSS at idle and after the failures for both."""

import os
import shutil
import subprocess
import tempfile
import time

import hostpulse_harness as hp

FAILURES = 100
TESTDATA = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "testdata")
# Symbol state is what used to grow, by some 20 MiB for each worker's first trace. A sanitizer's
# allocator keeps freed blocks (bounded here to 8 MiB of quarantine) and shadow pages besides.
MAX_GROWTH_KIB = (8 << 10) if hp.SANITIZER == "none" else (24 << 10)


def failing_requests(binary, label):
    svc = hp.Service(binary, env={"HOST_PROC": os.path.join(TESTDATA, "missing_stat")},
                     bounded_quarantine=True)
    try:
        time.sleep(0.5)
        idle = svc.rss_kib()
        for i in range(FAILURES):
            conn = hp.Conn(timeout=30)
            resp = conn.request()
            conn.close()
            hp.check(resp.status == 500, f"request {i}: status {resp.status}")
        records = svc.wait_count(b"[PANIC RECOVER] no CPU reading from", FAILURES, timeout=30)
        hp.check(records == FAILURES, f"{records} recovery records for {FAILURES} failures")
        time.sleep(1)
        after = svc.rss_kib()
        hp.log(f"{label}: RSS {idle} KiB idle, {after} KiB after {FAILURES} failing requests "
               f"(+{(after - idle) / 1024:.1f} MiB)")
        hp.check(after - idle <= MAX_GROWTH_KIB,
                 f"{label}: RSS grew by {after - idle} KiB, more than {MAX_GROWTH_KIB} KiB")
        hp.check(svc.alive(), f"{label}: the service ended")
    finally:
        svc.stop()


def main(binary):
    failing_requests(binary, "as built")
    strip = shutil.which("strip")
    if strip is None:
        hp.log("no strip(1): the stripped copy is not tried")
        return
    with tempfile.TemporaryDirectory() as tmp:
        stripped = os.path.join(tmp, "hostpulse")
        subprocess.run([strip, "-o", stripped, binary], check=True)
        failing_requests(stripped, "stripped")


if __name__ == "__main__":
    hp.run(main, time_limit=200)
