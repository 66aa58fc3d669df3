"""collectd's curl_json plugin, fed by the shipped hostpulse.conf, files every member of the
document but the two always-zero counts with the right values, for each host of a fleet config made by the README's recipe.

Usage: collectd_test.py <hostpulse binary> <hostpulse.conf>"""

import glob
import os
import shutil
import subprocess
import tempfile
import time

import hostpulse_harness as hp

WAIT_S = 30
UNFILED = {"tcpCount", "udpCount"}  # always 0


def fleet_config(shipped, host):
    """The README's per-host recipe: point the block at `host` and name it after the host."""
    text = open(shipped).read()
    return (text.replace("127.0.0.1", host)
                .replace('"localhost"', f'"{host}"')
                .replace('# Host "', 'Host "'))


def csv_values(data_dir, host, name):
    """(epoch, value) rows of one csv value file of collectd's csv plugin."""
    rows = []
    for path in sorted(glob.glob(f"{data_dir}/{host}/hostpulse-{host}/{name}-*")):
        with open(path) as f:
            for line in f:
                if line.startswith("epoch") or not line.endswith("\n"):
                    continue  # the header, or a line collectd is still writing
                epoch, value = line.strip().split(",")
                rows.append((float(epoch), float(value)))
    return rows


def main(binary, shipped):
    if not os.access(hp.COLLECTD, os.X_OK):
        hp.skip(f"{hp.COLLECTD} is not installed (Debian package collectd-core)")
    if not glob.glob("/usr/lib/collectd/curl_json.so"):
        hp.skip("collectd's curl_json plugin is missing")

    tmp = tempfile.mkdtemp(prefix="hp-collectd-")
    collectd = None
    try:
        hp.Service(binary)
        doc = hp.document()
        hosts = ["127.0.0.1", "127.0.0.2"]  # two instances' worth of blocks, one service
        os.mkdir(f"{tmp}/conf.d")
        for h in hosts:
            with open(f"{tmp}/conf.d/hostpulse-{h}.conf", "w") as f:
                f.write(fleet_config(shipped, h))
        with open(f"{tmp}/collectd.conf", "w") as f:
            f.write(hp.collectd_config(tmp) + f"""LoadPlugin csv
<Plugin csv>
  DataDir "{tmp}/csv"
  StoreRates false
</Plugin>
Include "{tmp}/conf.d/*.conf"
""")
        hp.command([hp.COLLECTD, "-t", "-C", f"{tmp}/collectd.conf"], timeout=30)

        sent0, recv0 = hp.host_net_totals()
        collectd = hp.spawn([hp.COLLECTD, "-f", "-C", f"{tmp}/collectd.conf"],
                            stdout=subprocess.DEVNULL, stderr=subprocess.STDOUT)
        wanted = ["memory-total", "uptime", "total_bytes-sent", "total_bytes-recv"]
        deadline = time.monotonic() + WAIT_S
        while not all(csv_values(f"{tmp}/csv", h, n) for h in hosts for n in wanted):
            if collectd.poll() is not None:
                hp.fail(f"collectd exited with {collectd.returncode}:\n"
                        f"{read(f'{tmp}/collectd.log')}")
            if time.monotonic() > deadline:
                hp.fail(f"no values within {WAIT_S} s; collectd log:\n{read(f'{tmp}/collectd.log')}"
                        f"\nfiles: {sorted(glob.glob(f'{tmp}/csv/**', recursive=True))}")
            time.sleep(0.2)
        now = time.time()
        uptime_now = hp.uptime_seconds()
        sent1, recv1 = hp.host_net_totals()

        mem_total = hp.host_memory_total()
        for h in hosts:
            data = f"{tmp}/csv"
            for epoch, value in csv_values(data, h, "memory-total"):
                if int(value) != mem_total or int(value) != doc["mem"]["total"]:
                    hp.fail(f"{h}: memory-total {value}, the host has {mem_total}, "
                            f"document {doc['mem']['total']}")
            for epoch, value in csv_values(data, h, "uptime"):
                expected = uptime_now - (now - epoch)
                if abs(value - expected) > 3:
                    hp.fail(f"{h}: uptime {value} at {epoch}, host says about {expected:.0f}")
            for name, low, high in (("total_bytes-sent", sent0, sent1),
                                    ("total_bytes-recv", recv0, recv1)):
                for epoch, value in csv_values(data, h, name):
                    if not low <= value <= high:
                        hp.fail(f"{h}: {name} {value:.0f} outside [{low}, {high}] read around it")

        # Every member that measures something reaches collectd; the two counts that are always
        # 0 are not filed as anything. Wait for one full round of every file.
        conf = open(shipped).read()
        for leaf in hp.leaves(doc):
            filed = f'<Key "{leaf}">' in conf
            if filed == (leaf in UNFILED):
                hp.fail(f"the document's member {leaf} is {'' if filed else 'not '}filed by "
                        f"a Key block in {shipped}")
        if "current_connections" in conf:
            hp.fail(f"{shipped} files something as a connection count")
        dirs = glob.glob(f"{tmp}/csv/127.0.0.1/hostpulse-127.0.0.1/*")
        files = {os.path.basename(p).rsplit("-", 3)[0] for p in dirs}
        expected_files = conf.count("<Key ")
        if len(files) < expected_files:
            deadline = time.monotonic() + 5
            while len(files) < expected_files and time.monotonic() < deadline:
                time.sleep(0.2)
                dirs = glob.glob(f"{tmp}/csv/127.0.0.1/hostpulse-127.0.0.1/*")
                files = {os.path.basename(p).rsplit("-", 3)[0] for p in dirs}
        if len(files) != expected_files:
            hp.fail(f"{len(files)} value files for {expected_files} keys: {sorted(files)}")
        hp.log(f"collectd filed {len(files)} values per host for {len(hosts)} hosts")
    finally:
        if collectd:
            hp.end(collectd)
        shutil.rmtree(tmp, ignore_errors=True)


def read(path):
    try:
        return open(path).read()
    except OSError:
        return ""


if __name__ == "__main__":
    hp.run(main, time_limit=100, args=("hostpulse binary", "hostpulse.conf"))
