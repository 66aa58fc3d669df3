"""Container mode: with the host's /proc mounted at another path and HOST_PROC naming it, the
document carries the host's figures even where the local /proc shows others (as in a container
whose /proc masks meminfo and loadavg).

In a private mount and network namespace: /proc is bind-mounted at <tmp>/hostproc, then the local
/proc/meminfo and /proc/loadavg are covered by fakes. The service run with HOST_PROC must report
the real figures; the same binary without HOST_PROC reports the fakes, which shows the masking took.

Usage: hostproc_test.py <hostpulse binary>"""

import os
import shutil
import subprocess
import tempfile

import hostpulse_harness as hp

FAKE_MEMTOTAL_KB = 123456
FAKE_LOADS = [9.5, 8.25, 7.125]
LOAD_ROUNDING = 0.006


def mount(*args):
    hp.command(["mount", *args], timeout=30)


def run_once(binary, env):
    """The document of one GET / and the service's output up to it."""
    service = hp.Service(binary, env=env)
    try:
        before = hp.host_loads()
        doc = hp.document()
        after = hp.host_loads()
        return doc, service.text(), (before, after)
    finally:
        service.stop()


def main(binary):
    tmp = tempfile.mkdtemp(prefix="hp-hostproc-")
    hostproc = f"{tmp}/hostproc"
    mounted = []
    try:
        os.mkdir(hostproc)
        mount("--bind", "/proc", hostproc)
        mounted.append(hostproc)
        with open(f"{tmp}/meminfo", "w") as f:
            f.write(f"MemTotal: {FAKE_MEMTOTAL_KB} kB\nMemFree: 1000 kB\n")
        with open(f"{tmp}/loadavg", "w") as f:
            f.write(" ".join(str(x) for x in FAKE_LOADS) + " 1/100 4242\n")
        for name in ("meminfo", "loadavg"):
            mount("--bind", f"{tmp}/{name}", f"/proc/{name}")
            mounted.append(f"/proc/{name}")

        host_doc, host_out, (loads_before, loads_after) = run_once(binary, {"HOST_PROC": hostproc})
        local_doc, _, _ = run_once(binary, {})

        if local_doc["mem"]["total"] != FAKE_MEMTOTAL_KB * 1024 or local_doc["loads"] != FAKE_LOADS:
            hp.fail(f"the masking did not take: without HOST_PROC the service saw {local_doc}")

        failures = []
        # The host's own figures come from system calls, which no bind mount masks.
        real_mem_total = hp.host_memory_total()
        if host_doc["mem"]["total"] != real_mem_total:
            failures.append(f"mem.total {host_doc['mem']['total']}, host has {real_mem_total}")
        # loadavg shows sysinfo's loads rounded to hundredths; they may move between the reads.
        loads = host_doc["loads"] or [None] * 3
        for i, load in enumerate(loads):
            low = min(loads_before[i], loads_after[i]) - LOAD_ROUNDING
            high = max(loads_before[i], loads_after[i]) + LOAD_ROUNDING
            # The file has hundredths; unrounded values would be the reader's sysinfo fallback.
            if load is None or not low <= load <= high or round(load, 2) != load:
                failures.append(f"loads {host_doc['loads']}, sysinfo says {loads_before} then "
                                f"{loads_after}")
                break
        for key in ("swap", "disk"):
            if host_doc[key]["total"] != local_doc[key]["total"]:
                failures.append(f"{key}.total {host_doc[key]['total']} vs "
                                f"{local_doc[key]['total']}")
        if abs(host_doc["uptime"] - local_doc["uptime"]) > 2:
            failures.append(f"uptime {host_doc['uptime']} vs {local_doc['uptime']}")
        if abs(host_doc["uptime"] - hp.uptime_seconds()) > 3:
            failures.append(f"uptime {host_doc['uptime']}, /proc/uptime {hp.uptime_seconds()}")
        if "failed:" in host_out:
            failures.append(f"reader failures with HOST_PROC:\n{host_out}")
        if failures:
            hp.fail("with HOST_PROC=" + hostproc + ": " + "; ".join(failures))
        hp.log(f"HOST_PROC={hostproc}: mem.total {real_mem_total} (local /proc said "
               f"{FAKE_MEMTOTAL_KB * 1024}), loads {host_doc['loads']}")
    finally:
        for path in reversed(mounted):
            subprocess.run(["umount", path], timeout=30)
        # Never walk into a /proc that is still mounted.
        if not os.path.ismount(hostproc):
            shutil.rmtree(tmp, ignore_errors=True)


if __name__ == "__main__":
    hp.run(main, time_limit=100, mount=True)
