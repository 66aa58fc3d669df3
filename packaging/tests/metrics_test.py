"""A real scrape of GET /metrics passes promtool's lint and tells the truth about the host: MemTotal
exact, one idle series per CPU, every interface but lo, the root file system's size as statfs
gives it, CPU times and boot time as the stat file has them.

Usage: metrics_test.py <hostpulse binary>"""

import os
import re
import shutil
import subprocess
import time

import hostpulse_harness as hp

PROMTOOL = shutil.which("promtool") or "/usr/bin/promtool"
CONTENT_TYPE = "text/plain; version=0.0.4; charset=utf-8"
# node exporter's own names draw these notes too: the kernel's spelling in the meminfo and netstat
# families (node_memory_MemTotal_bytes, node_netstat_Tcp_InSegs) and bits for entropy. promtool
# exits 3 when notes like them are all it has to say.
PEER_NAME_NOTE = re.compile(
    r"^(node_(memory|netstat)_\w+ metric names should be written in 'snake_case' not 'camelCase'"
    r"|node_entropy_(available|pool_size)_bits use base unit \"bytes\" instead of \"bits\")$")
SAMPLE = re.compile(r'^([a-zA-Z_:][a-zA-Z0-9_:]*)(?:\{(.*)\})? (\S+)$')
LABEL = re.compile(r'([a-zA-Z_][a-zA-Z0-9_]*)="((?:[^"\\]|\\.)*)",?')


def parse(text):
    """{name: [(labels dict, value)]} of every sample; fails on a line of no known shape."""
    samples = {}
    for line in text.splitlines():
        if line.startswith("# HELP ") or line.startswith("# TYPE "):
            continue
        m = SAMPLE.match(line)
        if not m:
            hp.fail(f"line of no known shape: {line!r}")
        labels = dict(LABEL.findall(m.group(2) or ""))
        samples.setdefault(m.group(1), []).append((labels, float(m.group(3))))
    return samples


def one(samples, name, **labels):
    rows = [v for l, v in samples.get(name, []) if all(l.get(k) == w for k, w in labels.items())]
    if len(rows) != 1:
        hp.fail(f"{len(rows)} series {name}{labels}, expected one")
    return rows[0]


def stat_cpus():
    """{cpu number: idle ticks} of the stat file's cpuN lines, and btime."""
    idle, btime = {}, None
    with open("/proc/stat") as f:
        for line in f:
            fields = line.split()
            if re.fullmatch(r"cpu\d+", fields[0]):
                idle[fields[0][3:]] = int(fields[4])
            elif fields[0] == "btime":
                btime = int(fields[1])
    return idle, btime


def main(binary):
    if not os.access(PROMTOOL, os.X_OK):
        hp.skip("promtool is not installed (Debian package prometheus)")

    service = hp.Service(binary)
    hz = os.sysconf("SC_CLK_TCK")
    idle_before, btime = stat_cpus()
    status, body, ctype = hp.fetch("/metrics")
    idle_after, _ = stat_cpus()
    if status != 200 or ctype != CONTENT_TYPE:
        hp.fail(f"GET /metrics answered {status} with Content-Type {ctype!r}")

    lint = subprocess.run([PROMTOOL, "check", "metrics"], input=body, capture_output=True,
                          text=True, timeout=30)
    notes = [l for l in (lint.stdout + lint.stderr).splitlines() if l.strip()]
    others = [l for l in notes if not PEER_NAME_NOTE.match(l)]
    if lint.returncode not in (0, 3) or others or (lint.returncode == 3 and not notes):
        hp.fail(f"promtool check metrics exited {lint.returncode}:\n" + "\n".join(notes))
    hp.log(f"promtool check metrics: exit {lint.returncode}, {len(notes)} notes on node "
           f"exporter's own names, nothing else")

    s = parse(body)
    for labels, value in s["node_scrape_collector_success"]:
        if value != 1:
            hp.fail(f"collector {labels} failed:\n{service.text()}")
    mem_total = hp.host_memory_total()
    if one(s, "node_memory_MemTotal_bytes") != mem_total:
        hp.fail(f"MemTotal {one(s, 'node_memory_MemTotal_bytes')}, the host has {mem_total}")

    idle = {l["cpu"]: v for l, v in s["node_cpu_seconds_total"] if l["mode"] == "idle"}
    if sorted(idle) != sorted(idle_before) or len(idle) != len(idle_before):
        hp.fail(f"idle series for CPUs {sorted(idle)}, stat file has {sorted(idle_before)}")
    for cpu, seconds in idle.items():
        if not idle_before[cpu] / hz - 1e-9 <= seconds <= idle_after[cpu] / hz + 1e-9:
            hp.fail(f"cpu {cpu} idle {seconds} s outside the stat file's "
                    f"[{idle_before[cpu] / hz}, {idle_after[cpu] / hz}]")
    for mode in ("user", "nice", "system", "idle", "iowait", "irq", "softirq", "steal"):
        one(s, "node_cpu_seconds_total", cpu="0", mode=mode)

    # Every interface of net/dev but lo, which node exporter leaves out too.
    devices = {l["device"] for l, _ in s.get("node_network_receive_bytes_total", [])}
    listed = set(hp.host_interfaces()) - {"lo"}
    if devices != listed:
        hp.fail(f"interfaces {sorted(devices)}, netlink lists {sorted(listed)} besides lo")

    st = os.statvfs("/")
    size = one(s, "node_filesystem_size_bytes", mountpoint="/")
    if size != st.f_blocks * st.f_bsize:
        hp.fail(f"root size {size} != statfs {st.f_blocks} x {st.f_bsize}")
    if one(s, "node_filesystem_files", mountpoint="/") != st.f_files:
        hp.fail("root inode count differs from statfs")
    if abs(one(s, "node_boot_time_seconds") - btime) > 1:
        hp.fail(f"boot time {one(s, 'node_boot_time_seconds')} != btime {btime}")
    if abs(one(s, "node_time_seconds") - time.time()) > 5:
        hp.fail("node_time_seconds is not now")

    # Later scrapes reuse what the first one learnt of the files: the same families, and
    # meminfo's fields as the file has them now.
    for _ in range(3):
        with open("/proc/meminfo") as f:
            keys = [line.split(":")[0] for line in f]
        status, again, _ = hp.fetch("/metrics")
        s2 = parse(again)
        if status != 200 or set(s2) != set(s):
            hp.fail(f"a later scrape has other families: {sorted(set(s2) ^ set(s))}")
        mem = [n for n in s2 if n.startswith("node_memory_")]
        if len(mem) != len(keys) or one(s2, "node_memory_MemTotal_bytes") != mem_total:
            hp.fail(f"{len(mem)} memory families for {len(keys)} meminfo fields")

    # Scrapes leave the JSON document's answers as they are, and are logged like any request.
    hp.document()
    logged = service.wait_line(lambda l: b'"uri":"/metrics"' in l and b'"status":200' in l, 10)
    out = service.text()
    if logged is None:
        hp.fail(f"no access line for the scrape:\n{out}")
    if "failed:" in out:
        hp.fail(f"a reader failed:\n{out}")
    hp.log(f"scrape of {len(body)} bytes matches the host: {len(idle)} CPUs, "
           f"{len(devices)} interfaces")


if __name__ == "__main__":
    hp.run(main, time_limit=50)
