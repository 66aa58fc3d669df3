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
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import hp_testlib as t  # noqa: E402

FAKE_MEMTOTAL_KB = 123456
FAKE_LOADS = [9.5, 8.25, 7.125]


def mount(*args):
    subprocess.run(["mount", *args], check=True)


def run_once(binary, out_path, env):
    service = t.Service(binary, out_path, env=env)
    try:
        return t.document(), service.output()
    finally:
        service.stop()


def main():
    binary = sys.argv[1]
    if os.geteuid() != 0:
        t.skip("needs root for a private mount namespace (unshare -m)")
    if not t.in_private_netns(extra_unshare=("-m", "--propagation", "private")):
        t.skip("cannot make a private mount and network namespace here (unshare -m -n)")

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

        base_env = {k: v for k, v in os.environ.items() if k != "HOST_PROC"}
        real_mem_total = t.meminfo_total(hostproc)
        if real_mem_total == FAKE_MEMTOTAL_KB * 1024:
            t.fail("the bind-mounted copy shows the fake meminfo")

        host_doc, host_out = run_once(binary, f"{tmp}/with_host_proc.out",
                                      dict(base_env, HOST_PROC=hostproc))
        local_doc, _ = run_once(binary, f"{tmp}/without.out", base_env)

        if local_doc["mem"]["total"] != FAKE_MEMTOTAL_KB * 1024 or local_doc["loads"] != FAKE_LOADS:
            t.fail(f"the masking did not take: without HOST_PROC the service saw {local_doc}")

        failures = []
        if host_doc["mem"]["total"] != real_mem_total:
            failures.append(f"mem.total {host_doc['mem']['total']}, host has {real_mem_total}")
        if host_doc["loads"] == FAKE_LOADS or host_doc["loads"] is None:
            failures.append(f"loads {host_doc['loads']} are not the host's")
        for key in ("swap", "disk"):
            if host_doc[key]["total"] != local_doc[key]["total"]:
                failures.append(f"{key}.total {host_doc[key]['total']} vs {local_doc[key]['total']}")
        if abs(host_doc["uptime"] - local_doc["uptime"]) > 2:
            failures.append(f"uptime {host_doc['uptime']} vs {local_doc['uptime']}")
        if abs(host_doc["uptime"] - t.uptime_seconds()) > 3:
            failures.append(f"uptime {host_doc['uptime']}, /proc/uptime {t.uptime_seconds()}")
        if "failed:" in host_out:
            failures.append(f"reader failures with HOST_PROC:\n{host_out}")
        if failures:
            t.fail("with HOST_PROC=" + hostproc + ": " + "; ".join(failures))
        print(f"HOST_PROC={hostproc}: mem.total {real_mem_total} (local /proc said "
              f"{FAKE_MEMTOTAL_KB * 1024}), loads {host_doc['loads']}", flush=True)
    finally:
        for path in reversed(mounted):
            subprocess.run(["umount", path])
        # Never walk into a /proc that is still mounted.
        if not os.path.ismount(hostproc):
            shutil.rmtree(tmp, ignore_errors=True)


if __name__ == "__main__":
    main()
