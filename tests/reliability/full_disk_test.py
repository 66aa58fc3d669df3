"""The log on a full disk. Standard output is a file on a small tmpfs of the test's own (in a
private mount namespace) that a ballast file has all but filled. Thousands of requests with long
user agents fill it up and then outrun the service's queue while nothing can be written; every
one is answered promptly all the same. Once the ballast goes and the queue has drained, a few
more requests follow, and the file then holds only whole JSON lines: every request has its access line or is counted in a
dropped-lines record that names the full disk. Prints how many lines were written and dropped,
and the slowest answer while the disk was full."""

import json
import os
import re
import signal
import subprocess
import tempfile
import time

import hostpulse_harness as hp

FS_BYTES = 8 << 20
FREE_BYTES = 64 << 10  # left beside the ballast: the banner and a few dozen lines
REQUESTS = hp.env_int("HP_FULL_DISK_REQUESTS", 5000)  # 6.5 MB of lines: past the 4 MiB queue
AFTER = 20
AGENT = "full-" + "f" * 1000
MAX_LATENCY = 1.0 if hp.SANITIZER == "none" else 3.0
DROPPED = re.compile(r"^stdout: (\d+) lines? dropped while standard output (was not being read|"
                     r"could not be written: no space left on device)$")


def tmpfs(path):
    """A small tmpfs at `path`, in the test's own mount namespace."""
    r = subprocess.run(["mount", "-t", "tmpfs", "-o", f"size={FS_BYTES},mode=0700", "tmpfs",
                        path], capture_output=True, text=True, timeout=30)
    if r.returncode != 0:
        hp.skip(f"cannot mount a tmpfs: {r.stderr.strip()}")


def fill(path, leave):
    """Writes a ballast file until only `leave` bytes are free."""
    st = os.statvfs(os.path.dirname(path))
    size = st.f_bavail * st.f_frsize - leave
    with open(path, "wb") as f:
        f.write(b"\0" * size)


def main(binary):
    with tempfile.TemporaryDirectory() as tmp:
        tmpfs(tmp)
        ballast = os.path.join(tmp, "ballast")
        log_path = os.path.join(tmp, "stdout.log")
        fill(ballast, FREE_BYTES)
        with open(log_path, "wb") as log:
            proc = hp.spawn([binary], stdin=subprocess.DEVNULL, stdout=log)
        try:
            deadline = time.monotonic() + 20
            while True:
                try:
                    hp.Conn(timeout=5).close()
                    break
                except OSError:
                    hp.check(time.monotonic() < deadline and proc.poll() is None,
                             "the service did not start listening")
                    time.sleep(0.05)
            conns = [hp.Conn(timeout=30) for _ in range(8)]
            worst = 0.0
            for n in range(REQUESTS):
                t0 = time.monotonic()
                hp.check_document(conns[n % len(conns)].request(headers=[("User-Agent", AGENT)]))
                worst = max(worst, time.monotonic() - t0)
            hp.check(os.statvfs(tmp).f_bavail == 0, "the file system never filled up")
            os.unlink(ballast)

            def wait_for(needle):
                # The writer waits up to a second between tries of a cut line.
                deadline = time.monotonic() + 30
                while time.monotonic() < deadline:
                    with open(log_path, "rb") as f:
                        if needle in f.read():
                            return
                    time.sleep(0.1)
            # Once the queue has drained (the record leads what it held), lines are kept again.
            wait_for(b"lines dropped")
            size, deadline = -1, time.monotonic() + 30
            while os.path.getsize(log_path) != size and time.monotonic() < deadline:
                size = os.path.getsize(log_path)
                time.sleep(0.5)
            for n in range(AFTER):
                hp.check_document(conns[0].request(headers=[("User-Agent", f"after-{n}")]))
            for c in conns:
                c.close()
            wait_for(f"after-{AFTER - 1}".encode())
        finally:
            proc.send_signal(signal.SIGTERM)
            try:
                proc.wait(timeout=15)
            except subprocess.TimeoutExpired:
                proc.kill()
                proc.wait(timeout=10)
        with open(log_path, "rb") as f:
            data = f.read()
        hp.command(["umount", "--lazy", tmp], timeout=30)
    lines = data.split(b"\n")
    hp.check(lines[-1] == b"", f"the file ends inside a line: {lines[-1][:200]!r}")
    access, after, dropped, records = 0, 0, 0, []
    for l in hp.output_after_listening(lines[:-1]):
        try:
            obj = json.loads(l)
        except ValueError:
            raise hp.Failure(f"a torn line: {l[:300]!r}")
        if "method" in obj:
            access += 1
            after += obj["user_agent"].startswith("after-")
            continue
        m = DROPPED.match(obj.get("message", ""))
        hp.check(m is not None, f"unexpected line {l[:200]!r}")
        records.append(m.group(2))
        dropped += int(m.group(1))
    hp.log(f"{REQUESTS} requests on a full disk, then {AFTER} once it had room: {access} access "
           f"lines, {dropped} lines dropped in {len(records)} records; slowest answer "
           f"{worst * 1000:.1f} ms")
    hp.check(worst < MAX_LATENCY, f"an answer took {worst:.2f} s while the disk was full")
    hp.check(after == AFTER, f"{after} of the {AFTER} access lines after the disk had room")
    hp.check(access + dropped == REQUESTS + AFTER,
             f"{access} access lines + {dropped} dropped for {REQUESTS + AFTER} requests")
    hp.check(dropped > 0 and records, "nothing was reported dropped although the queue overflowed")
    hp.check(any("no space" in r for r in records), f"no record names the full disk: {records}")


if __name__ == "__main__":
    hp.run(main, time_limit=200, mount=True)
