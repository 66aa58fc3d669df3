#!/usr/bin/python3
"""Writes a host tree (proc/ and an empty sys/) whose meminfo or net/dev has a given number of
entries, for bench/scrape_scaling.sh. Every other file is small and fixed, so that only the scaled
one grows with --size.

Shapes:
  meminfo           meminfo with N keys, each "KeyN: value kB"
  meminfo_repeated  the same, with its first key given once more as the second line
  netdev            net/dev with N interfaces of 16 counters each
  netdev_repeated   the same, with its first interface given once more as the second one

Usage: proc_tree.py DIR --shape meminfo --size 10000
"""

import argparse
import os

STAT = """cpu  4705 356 584 3699 23 23 0 0 0 0
cpu0 2352 178 292 1849 11 11 0 0 0 0
cpu1 2353 178 292 1850 12 12 0 0 0 0
intr 0
ctxt 1990473
btime 1062191376
processes 2915
procs_running 1
procs_blocked 0
softirq 0
"""
LOADAVG = "0.21 0.34 0.40 1/300 4242\n"
MEMINFO_HEAD = ["MemTotal:       16314340 kB", "MemFree:         9012340 kB",
                "MemAvailable:   12113300 kB", "Buffers:          204300 kB",
                "Cached:          3012340 kB"]
NETDEV_HEAD = ("Inter-|   Receive                                                |  Transmit\n"
               " face |bytes    packets errs drop fifo frame compressed multicast|bytes    packets "
               "errs drop fifo colls carrier compressed\n")
MOUNTINFO = "22 1 8:1 / / rw,relatime shared:1 - ext4 /dev/sda1 rw\n"
DISKSTATS = "   8       0 sda 100 0 2000 30 50 0 800 20 0 40 50 0 0 0 0 0 0\n"


def meminfo(n, repeated):
    lines = MEMINFO_HEAD[:n] + [f"Key{i:07d}:  {i * 4} kB" for i in range(n - len(MEMINFO_HEAD))]
    if repeated and lines:
        lines.insert(1, lines[0])
    return "".join(line + "\n" for line in lines)


def netdev(n, repeated):
    counters = " ".join(str(1000 + c) for c in range(16))
    names = [f"eth{i}" for i in range(n)]
    if repeated and names:
        names.insert(1, names[0])
    return NETDEV_HEAD + "".join(f"{name:>6}: {counters}\n" for name in names)


def write(path, text):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "w") as f:
        f.write(text)


def main():
    p = argparse.ArgumentParser()
    p.add_argument("dir")
    p.add_argument("--shape", required=True,
                   choices=["meminfo", "meminfo_repeated", "netdev", "netdev_repeated"])
    p.add_argument("--size", type=int, required=True)
    a = p.parse_args()
    proc = os.path.join(a.dir, "proc")
    scaled_meminfo = a.shape.startswith("meminfo")
    repeated = a.shape.endswith("_repeated")
    write(os.path.join(proc, "stat"), STAT)
    write(os.path.join(proc, "loadavg"), LOADAVG)
    write(os.path.join(proc, "diskstats"), DISKSTATS)
    write(os.path.join(proc, "self", "mountinfo"), MOUNTINFO)
    write(os.path.join(proc, "1", "mountinfo"), MOUNTINFO)
    write(os.path.join(proc, "meminfo"),
          meminfo(a.size if scaled_meminfo else len(MEMINFO_HEAD), repeated and scaled_meminfo))
    write(os.path.join(proc, "net", "dev"),
          netdev(1 if scaled_meminfo else a.size, repeated and not scaled_meminfo))
    os.makedirs(os.path.join(a.dir, "sys"), exist_ok=True)


if __name__ == "__main__":
    main()
