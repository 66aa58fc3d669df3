#!/usr/bin/env python3
"""Writes a fixture host for bench/scaling.sh: proc/, sys/ and root/ trees in the kernel's formats,
with one dimension grown to a size and every other source at its smallest, so a scrape's cost
shows how it grows with that dimension alone.

  scaling_tree.py DIR cpus|interfaces|mounts|disks N

cpus: N lines of stat, softnet_stat and schedstat and N cpufreq directories. interfaces: N
interfaces in net/dev and class/net with every attribute netclass reads. mounts: N ext4 mounts in
PID 1's mount table beside "/", each a directory under root/ that statfs answers for. disks: N
NVMe namespaces in diskstats, each with a udev record. The files the other collectors read are
small and fixed (a machine of one CPU, one interface, one mount, one disk)."""

import os
import sys


def write(root, path, text):
    p = os.path.join(root, path)
    os.makedirs(os.path.dirname(p), exist_ok=True)
    with open(p, "w") as f:
        f.write(text)


def cpus(proc, sys_, n):
    lines = ["cpu  %d 10 %d %d 20 0 5 0 0 0" % (100 * n, 50 * n, 1000 * n)]
    lines += ["cpu%d 100 10 50 1000 20 0 5 0 0 0" % i for i in range(n)]
    lines += ["intr 12345 1 2 3", "ctxt 987654", "btime 1766300000", "processes 4321",
              "procs_running 2", "procs_blocked 0", "softirq 5555 1 2 3 4 5 6 7 8 9 10"]
    write(proc, "stat", "\n".join(lines) + "\n")
    write(proc, "net/softnet_stat", "".join(
        "0000bad4 00000000 00000001 00000000 00000000 00000000 00000000 00000000 00000000 "
        "00000000 00000000 %08x 00000000\n" % i for i in range(n)))
    sched = ["version 15", "timestamp 4295123456"]
    for i in range(n):
        sched.append("cpu%d 0 0 3533438552 2553969831 3853684107 2465731542 2045936778163039 "
                     "343796328169361 4767485306" % i)
        sched.append("domain0 %x 1 2 3 4 5 6 7 8 9 10 11 12 13 14 15 16 17 18 19 20 21 22 23 24 "
                     "25 26 27 28 29 30 31 32 33 34 35 36" % (1 << (i % 32)))
    write(proc, "schedstat", "\n".join(sched) + "\n")
    for i in range(n):
        d = "devices/system/cpu/cpu%d/cpufreq/" % i
        for name, value in [("cpuinfo_cur_freq", "2100000"), ("cpuinfo_max_freq", "4700000"),
                            ("cpuinfo_min_freq", "400000"), ("scaling_cur_freq", "2100012"),
                            ("scaling_max_freq", "4700000"), ("scaling_min_freq", "400000"),
                            ("scaling_governor", "powersave"), ("scaling_driver", "intel_pstate"),
                            ("scaling_available_governors", "performance powersave"),
                            ("scaling_setspeed", "<unsupported>"),
                            ("cpuinfo_transition_latency", "0"), ("related_cpus", str(i)),
                            ("affected_cpus", str(i))]:
            write(sys_, d + name, value + "\n")


NET_DEV_HEAD = ("Inter-|   Receive                                                |  Transmit\n"
                " face |bytes    packets errs drop fifo frame compressed multicast|"
                "bytes    packets errs drop fifo colls carrier compressed\n")


def interfaces(proc, sys_, n):
    rows = ["    lo: 1000 10 0 0 0 0 0 0 1000 10 0 0 0 0 0 0"]
    for i in range(n):
        rows.append("eth%d: %d 50 1 2 3 4 5 6 %d 70 7 8 9 10 11 12" % (i, 5000 + i, 7000 + i))
    write(proc, "net/dev", NET_DEV_HEAD + "\n".join(rows) + "\n")
    for i, name in [(0, "lo")] + [(i + 1, "eth%d" % i) for i in range(n)]:
        d = "class/net/%s/" % name
        mac = "00:00:00:00:00:00" if name == "lo" else "02:00:%02x:%02x:%02x:%02x" % (
            (i >> 24) & 255, (i >> 16) & 255, (i >> 8) & 255, i & 255)
        for attr, value in [("addr_assign_type", "0"), ("address", mac),
                            ("broadcast", "ff:ff:ff:ff:ff:ff"), ("carrier", "1"),
                            ("carrier_changes", "2"), ("carrier_down_count", "1"),
                            ("carrier_up_count", "1"), ("dev_id", "0x0"), ("dev_port", "0"),
                            ("dormant", "0"), ("duplex", "full"), ("flags", "0x1003"),
                            ("ifalias", ""), ("ifindex", str(i + 1)), ("iflink", str(i + 1)),
                            ("link_mode", "0"), ("mtu", "1500"), ("name_assign_type", "4"),
                            ("netdev_group", "0"), ("operstate", "up"), ("speed", "10000"),
                            ("tx_queue_len", "1000"), ("type", "1" if name != "lo" else "772")]:
            write(sys_, d + attr, value + "\n")


def mounts(proc, root, n):
    info = ["22 1 254:0 / / rw,relatime shared:1 - ext4 /dev/vda rw"]
    plain = ["/dev/vda / ext4 rw,relatime 0 0"]
    for i in range(n):
        mp = "/srv/m%d" % i
        info.append("%d 22 254:%d / %s rw,relatime shared:%d - ext4 /dev/vd%d rw" %
                    (100 + i, 16 + i, mp, 100 + i, i))
        plain.append("/dev/vd%d %s ext4 rw,relatime 0 0" % (i, mp))
        os.makedirs(root + mp, exist_ok=True)
    for pid in ("1", "self"):
        write(proc, pid + "/mountinfo", "\n".join(info) + "\n")
        write(proc, pid + "/mounts", "\n".join(plain) + "\n")


def disks(proc, root, n):
    rows = []
    for i in range(n):
        rows.append("259 %d nvme0n%d 106923 15106 6254762 110454 131740 54435 42878064 378836 0 "
                    "76780 511376 68813 147 28959320 20853 7578 1231" % (i, i + 1))
        write(root, "run/udev/data/b259:%d" % i,
              "S:disk/by-id/nvme-disk%d\nE:ID_SERIAL=disk%d\nE:ID_MODEL=Fixture NVMe\n"
              "E:ID_WWN=eui.%016x\nE:ID_PATH=pci-0000:%02x:00.0-nvme-1\n"
              "E:ID_REVISION=1.0\n" % (i, i, i, i % 256))
    write(proc, "diskstats", "\n".join(rows) + "\n")


def base(proc, sys_, root):
    """The fixed sources, copied from this machine or written small."""
    for path in ("meminfo", "loadavg", "vmstat", "net/snmp", "net/netstat", "net/snmp6",
                 "net/sockstat", "net/sockstat6", "net/udp", "net/udp6", "net/arp",
                 "sys/fs/file-nr", "sys/kernel/random/entropy_avail",
                 "sys/kernel/random/poolsize", "pressure/cpu", "pressure/io", "pressure/memory"):
        try:
            with open("/proc/" + path) as f:
                write(proc, path, f.read())
        except OSError:
            pass
    for path in ("etc/os-release", "usr/lib/os-release"):
        if os.path.exists("/" + path):
            with open("/" + path) as f:
                write(root, path, f.read())
    write(sys_, "devices/system/clocksource/clocksource0/current_clocksource", "tsc\n")
    write(sys_, "devices/system/clocksource/clocksource0/available_clocksource", "tsc hpet\n")


def main():
    out, kind, n = sys.argv[1], sys.argv[2], int(sys.argv[3])
    proc, sys_, root = out + "/proc", out + "/sys", out + "/root"
    for d in (proc, sys_, root):
        os.makedirs(d, exist_ok=True)
    base(proc, sys_, root)
    cpus(proc, sys_, n if kind == "cpus" else 1)
    interfaces(proc, sys_, n if kind == "interfaces" else 1)
    mounts(proc, root, n if kind == "mounts" else 1)
    disks(proc, root, n if kind == "disks" else 1)


if __name__ == "__main__":
    main()
