"""Low limits: the service sizes its workers and the proc descriptors they keep to what it may
use. With 64 descriptors (prlimit --nofile=64) every GET / is answered 200, over fresh
connections that reach every worker and over keep-alive ones; pinned to one CPU (taskset -c 0)
it starts one worker; in a cgroup whose CPU quota is two CPUs, two. Prints thread and descriptor
counts for each."""

import os
import signal
import time

import hostpulse_harness as hp

REQUESTS = 200


def counts(svc):
    threads = len(os.listdir(f"/proc/{svc.pid}/task"))
    fds = len(os.listdir(f"/proc/{svc.pid}/fd"))
    return threads, fds


def workers(svc):
    # Besides the workers: the thread that accepts and the one that writes standard output.
    return counts(svc)[0] - 2


def few_descriptors(binary):
    svc = hp.Service(binary, nofile=64)
    try:
        keep = [hp.Conn(timeout=5) for _ in range(8)]
        statuses = []
        for n in range(REQUESTS):
            try:
                if n % 2:
                    statuses.append(keep[n % len(keep)].request().status)
                else:
                    c = hp.Conn(timeout=5)
                    statuses.append(c.request().status)
                    c.close()
            except (OSError, hp.Closed) as e:
                statuses.append(type(e).__name__)
                if len([s for s in statuses if s != 200]) >= 5:
                    break  # enough to tell; each costs a time-out
                keep[n % len(keep)] = hp.Conn(timeout=5)
        threads, fds = counts(svc)
        for c in keep:
            c.close()
        bad = [s for s in statuses if s != 200]
        hp.log(f"nofile 64: {len(statuses) - len(bad)} of {len(statuses)} GET / answered 200; "
               f"{threads} threads, {fds} descriptors with 8 connections open")
        hp.check(not bad, f"nofile 64: {len(bad)} answers other than 200: {sorted(set(map(str, bad)))}")
    finally:
        svc.stop()


def pinned(binary):
    def pin():
        os.sched_setaffinity(0, {min(os.sched_getaffinity(0))})
    svc = hp.Service(binary, preexec=pin)
    try:
        hp.check_document(hp.Conn().request())
        threads, fds = counts(svc)
        hp.log(f"pinned to one CPU: {threads} threads ({threads - 2} worker), {fds} descriptors")
        hp.check(threads - 2 == 1, f"pinned to one CPU, {threads - 2} workers")
    finally:
        svc.stop()


def cpu_cgroup():
    """A fresh cgroup directory under this process's own with the CPU quota files, and whether it
    is cgroup v2; None where none can be made."""
    with open("/proc/self/cgroup") as f:
        groups = [l.rstrip("\n").split(":", 2) for l in f]
    with open("/proc/self/mountinfo") as f:
        mounts = [l.split() for l in f]
    for fields in mounts:
        dash = fields.index("-")
        fstype, superopts = fields[dash + 1], fields[dash + 3].split(",")
        v2 = fstype == "cgroup2"
        if not v2 and not (fstype == "cgroup" and "cpu" in superopts):
            continue
        path = next((g[2] for g in groups
                     if (v2 and g[0] == "0") or (not v2 and "cpu" in g[1].split(","))), None)
        if path is None or fields[3] != "/":
            continue
        parent = fields[4] + (path if path != "/" else "")
        quota_file = "cpu.max" if v2 else "cpu.cfs_quota_us"
        child = os.path.join(parent, f"hostpulse-test-{os.getpid()}")
        try:
            os.mkdir(child)
        except OSError:
            continue
        if os.path.exists(os.path.join(child, quota_file)):
            return child, v2
        os.rmdir(child)
    return None, False


def in_cpu_quota(binary):
    if len(os.sched_getaffinity(0)) < 3:
        hp.log("fewer than three CPUs: a quota of two would not show")
        return
    group, v2 = cpu_cgroup()
    if group is None:
        hp.log("no cgroup with a CPU quota can be made here: the quota case is not tried")
        return
    svc = None
    try:
        if v2:
            with open(os.path.join(group, "cpu.max"), "w") as f:
                f.write("150000 100000")  # one and a half CPUs: two, rounded up
        else:
            with open(os.path.join(group, "cpu.cfs_period_us"), "w") as f:
                f.write("100000")
            with open(os.path.join(group, "cpu.cfs_quota_us"), "w") as f:
                f.write("150000")

        def join():
            with open(os.path.join(group, "cgroup.procs"), "w") as f:
                f.write(str(os.getpid()))
        svc = hp.Service(binary, preexec=join)
        hp.check_document(hp.Conn().request())
        threads, fds = counts(svc)
        hp.log(f"cgroup quota of 1.5 CPUs ({'v2' if v2 else 'v1'}): {threads} threads "
               f"({threads - 2} workers), {fds} descriptors")
        hp.check(threads - 2 == 2, f"under a quota of 1.5 CPUs, {threads - 2} workers")
    finally:
        if svc is not None:
            svc.stop()
        deadline = time.monotonic() + 10
        while True:
            try:
                os.rmdir(group)
                break
            except OSError:
                if time.monotonic() > deadline:
                    raise
                time.sleep(0.1)


def main(binary):
    few_descriptors(binary)
    pinned(binary)
    in_cpu_quota(binary)


if __name__ == "__main__":
    hp.run(main, time_limit=120)
