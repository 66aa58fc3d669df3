#!/usr/bin/python3
"""Writes a host tree (proc/ and an empty sys/) whose meminfo or net/dev has a given number of
entries, for bench/scrape_scaling.sh; see write_host_tree in tests/harness/hostpulse_harness.py
for the shapes.

Usage: PYTHONPATH=tests/harness proc_tree.py DIR --shape meminfo --size 10000
"""

import argparse

import hostpulse_harness as hp


def main():
    p = argparse.ArgumentParser()
    p.add_argument("dir")
    p.add_argument("--shape", required=True, choices=hp.TREE_SHAPES)
    p.add_argument("--size", type=int, required=True)
    a = p.parse_args()
    hp.write_host_tree(a.dir, a.shape, a.size)


if __name__ == "__main__":
    main()
