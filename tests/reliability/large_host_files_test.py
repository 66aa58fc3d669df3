"""GET /metrics and GET / on host files far larger than any real host's: a meminfo of 100,000
keys, a net/dev of 100,000 interfaces (each with its sysfs directory) and a mount table of 100,000
mounts, each with one entry given twice. Every scrape is answered with every key, interface and
mount once, and costs the service a few seconds of CPU at most (read from /proc/PID/stat), the
second as little as the first: a cost that grew with the square of the entries took hours here."""

import tempfile

import hostpulse_harness as hp

ENTRIES = hp.env_int("HP_LARGE_ENTRIES", 100000)
SCRAPES = 2  # the second reuses what the first named
# Far above what a linear cost takes (about a second on the release binary), far below the hours
# of a quadratic one; a sanitizer build does many times the work.
MAX_CPU_SECONDS = 10 if hp.SANITIZER == "none" else 60
REQUEST_TIMEOUT = 120

# What the scrape writes once for each entry of the shape's file.
ENTRY_LINES = {
    "meminfo_repeated": "# TYPE node_memory_",
    "netdev_repeated": "node_network_receive_bytes_total{",
    "mountinfo_repeated": "node_filesystem_device_error{",  # no mount point is there
}


def main(binary):
    for shape, start in ENTRY_LINES.items():
        with tempfile.TemporaryDirectory() as root:
            want = hp.write_host_tree(root, shape, ENTRIES)
            env = {"HOST_PROC": f"{root}/proc", "HOST_SYS": f"{root}/sys", "HOST_ROOT": root}
            svc = hp.Service(binary, env=env)
            for path in ["/metrics"] * SCRAPES + ["/"]:
                before = svc.cpu_seconds()
                try:
                    status, body, _ = hp.fetch(path, timeout=REQUEST_TIMEOUT)
                except OSError as e:
                    hp.fail(f"{shape}: GET {path} not answered within {REQUEST_TIMEOUT} s: {e}")
                cpu = svc.cpu_seconds() - before
                hp.log(f"{shape}, {ENTRIES} entries: GET {path} took {cpu:.2f} s of CPU, "
                       f"{len(body)} bytes")
                hp.check(status == 200, f"{shape}: GET {path} answered {status}")
                if path == "/metrics":
                    got = sum(1 for line in body.splitlines() if line.startswith(start))
                    hp.check(got == want, f"{shape}: {got} entries written, not {want}")
                hp.check(cpu < MAX_CPU_SECONDS, f"{shape}: GET {path} took {cpu:.2f} s of CPU")
            svc.stop()


if __name__ == "__main__":
    hp.run(main, time_limit=540)
