"""hostpulse's /metrics beside Debian's prometheus-node-exporter, run as plain processes in network
and mount namespaces of the test's own, with a sysfs of that network namespace and a veth pair to
a second namespace, so that the ARP table and the network classes have something real to show.

1. The host: node exporter with its defaults is read, then hostpulse, then node exporter again.
   For every family both expose: the same type, the same label names and the same set of label
   values; counters between node exporter's two reads; gauges between them too, within the slack
   stated below for figures that move from one millisecond to the next. Every default family of
   node exporter that hostpulse lacks is listed, and fails the test unless it is allowed below.
2. Fixture trees: the collectors whose sources this machine lacks or whose edge cases matter
   (batteries, thermal zones, CPU frequencies; conntrack, pressure, sockstat, ...), with node
   exporter pointed at the tree by --path.procfs and --path.sysfs and hostpulse by HOST_PROC and
   HOST_SYS. Their families must agree exactly.
3. Switches, filters and collect[]: both given the same command line, or scraped with the same
   collect[], show the same families and series as in 1, and run the same collectors.

Usage: exporter_compare_test.py <hostpulse binary> <collectors' testdata directory>"""

import math
import os
import re
import shutil
import socket
import subprocess
import tempfile
import time
import urllib.request

import hostpulse_harness as hp

NODE_EXPORTER = "/usr/bin/prometheus-node-exporter"
PEER_PORT = 9100
START_S = 30

# Not families of a collector: the exporters' own figures, and the scrape's per-collector ones
# (compared apart, for the collectors both have).
NOT_COLLECTED = re.compile(r"^(go_|process_|promhttp_|hostpulse_|node_exporter_build_info$|"
                           r"node_scrape_collector_)")
# Default families hostpulse may still lack, each with why.
ALLOWED_MISSING = {}

# Untyped families node exporter writes that are gauges, not counters.
UNTYPED_GAUGES = re.compile(r"^node_netstat_(Tcp_CurrEstab|Ip_Forwarding)$")

# Gauges that move between reads a few milliseconds apart on a machine that is busy building and
# testing: how far hostpulse's value may lie outside node exporter's two reads, as an absolute
# amount and a share of the value. Every gauge not listed must lie between the two reads exactly.
GAUGE_SLACK = [
    (re.compile(r"^node_memory_\w+_bytes$"), 2 << 30, 0),  # other programs allocate and free
    (re.compile(r"^node_memory_"), 1024, 0.05),            # page counts
    (re.compile(r"^node_load(1|5|15)$"), 1.0, 0.1),
    (re.compile(r"^node_procs_(running|blocked)$"), 64, 0),
    (re.compile(r"^node_filefd_allocated$"), 4096, 0.1),
    (re.compile(r"^node_filesystem_(avail|free)_bytes$"), 1 << 30, 0.01),
    (re.compile(r"^node_filesystem_files_free$"), 1 << 16, 0),
    (re.compile(r"^node_sockstat_\w+_mem(_bytes)?$"), 1 << 24, 0.5),  # machine-wide memory
    (re.compile(r"^node_sockstat_"), 64, 0.1),  # the test's own connections come and go
    (re.compile(r"^node_netstat_Tcp_CurrEstab$"), 16, 0),
    (re.compile(r"^node_nf_conntrack_entries$"), 64, 0),
    (re.compile(r"^node_entropy_available_bits$"), 4096, 0),
    (re.compile(r"^node_udp_queues$"), 1 << 20, 0),
    (re.compile(r"^node_disk_io_now$"), 64, 0),
    (re.compile(r"^node_time_seconds$"), 2, 0),
    (re.compile(r"^node_boot_time_seconds$"), 1, 0),
    (re.compile(r"^node_timex_(offset|maxerror|estimated_error)_seconds$"), 0.01, 0),
    (re.compile(r"^node_timex_frequency_adjustment_ratio$"), 1e-6, 0),
]

opener = urllib.request.build_opener(urllib.request.ProxyHandler({}))


def get(port, path="/metrics"):
    with opener.open(f"http://127.0.0.1:{port}{path}", timeout=10) as r:
        return r.read().decode("utf-8")


def parse(text, what):
    """{sample name: (type, {sorted label pairs: value})}, through the Prometheus client's parser."""
    from prometheus_client.parser import text_string_to_metric_families
    out = {}
    try:
        for family in text_string_to_metric_families(text):
            for s in family.samples:
                _, series = out.setdefault(s.name, (family.type, {}))
                key = tuple(sorted(s.labels.items()))
                if key in series:
                    hp.fail(f"{what}: {s.name}{dict(key)} twice")
                series[key] = s.value
    except ValueError as e:
        hp.fail(f"{what} does not parse: {e}")
    return out


def start_peer(tmp, name, *args):
    """node exporter on PEER_PORT, once it answers; its output in <tmp>/<name>.log."""
    log = f"{tmp}/{name}.log"
    with open(log, "wb") as out:
        proc = hp.spawn([NODE_EXPORTER, f"--web.listen-address=127.0.0.1:{PEER_PORT}", *args],
                        stdout=out, stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL)
    deadline = time.monotonic() + START_S
    while True:
        if proc.poll() is not None:
            hp.fail(f"node exporter exited with {proc.returncode}:\n"
                    f"{open(log, errors='replace').read()}")
        try:
            get(PEER_PORT)
            return proc
        except OSError:
            pass
        if time.monotonic() > deadline:
            hp.end(proc)
            hp.fail(f"node exporter did not answer on port {PEER_PORT} within {START_S} s")
        time.sleep(0.1)


def run(*cmd):
    hp.command(list(cmd), timeout=30)


def neighbour():
    """A veth pair to a namespace held by a sleeping process, and one resolved ARP entry."""
    holder = hp.spawn(["unshare", "-n", "--", "sleep", "120"])
    mine = os.readlink("/proc/self/ns/net")
    deadline = time.monotonic() + 5
    while os.readlink(f"/proc/{holder.pid}/ns/net") == mine:
        if time.monotonic() > deadline:
            hp.fail("the neighbour's namespace did not appear")
        time.sleep(0.01)
    run("ip", "link", "add", "hpcmp0", "type", "veth", "peer", "name", "eth0", "netns",
        str(holder.pid))
    run("ip", "addr", "add", "198.18.9.1/24", "dev", "hpcmp0")
    run("ip", "link", "set", "hpcmp0", "up")
    ns = f"--net=/proc/{holder.pid}/ns/net"
    run("nsenter", ns, "ip", "addr", "add", "198.18.9.2/24", "dev", "eth0")
    run("nsenter", ns, "ip", "link", "set", "eth0", "up")
    # A datagram to the neighbour makes the kernel resolve its address; nothing listens there.
    deadline = time.monotonic() + 10
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
        while True:
            with open("/proc/net/arp") as f:
                rows = [line.split() for line in f.readlines()[1:]]
            if any(len(r) == 6 and r[2] == "0x2" for r in rows):
                return holder
            if time.monotonic() > deadline:
                hp.fail("no ARP entry for the neighbour")
            try:
                s.sendto(b"x", ("198.18.9.2", 9))
            except OSError:
                pass  # the ICMP answer to the datagram before
            time.sleep(0.1)


def close(a, b):
    return a == b or (math.isnan(a) and math.isnan(b)) or abs(a - b) <= 1e-9 * max(abs(a), abs(b))


def slack(name, value):
    for pattern, absolute, share in GAUGE_SLACK:
        if pattern.match(name):
            return absolute + share * abs(value)
    return 0


def compare_host(before, ours, after):
    problems = []
    missing = []
    for name, (ptype, pseries) in sorted(before.items()):
        if NOT_COLLECTED.match(name):
            continue
        if name not in ours:
            if not any(p.match(name) for p in ALLOWED_MISSING):
                missing.append(name)
            continue
        otype, oseries = ours[name]
        if otype != ptype:
            problems.append(f"{name}: type {otype}, node exporter's {ptype}")
            continue
        later = after.get(name, (ptype, {}))[1]
        if set(oseries) != set(pseries) and set(oseries) != set(later):
            only_ours = sorted(set(oseries) - set(pseries))[:3]
            only_peer = sorted(set(pseries) - set(oseries))[:3]
            problems.append(f"{name}: label sets differ; only hostpulse: {only_ours}; "
                            f"only node exporter: {only_peer}")
            continue
        counter = ptype == "counter" or (ptype == "unknown" and not UNTYPED_GAUGES.match(name))
        for key, v in oseries.items():
            a = pseries.get(key, later.get(key))
            b = later.get(key, a)
            lo, hi = min(a, b), max(a, b)
            room = 1e-9 * max(abs(lo), abs(hi)) if counter else slack(name, hi)
            if not (lo - room <= v <= hi + room or close(v, lo) or close(v, hi)):
                problems.append(f"{name}{dict(key)} = {v}, node exporter read {a} then {b}"
                                f" (allowed {room:g} beyond)")
    extra = sorted(n for n in ours if n.startswith("node_") and not NOT_COLLECTED.match(n)
                   and n not in before and n not in after)
    for n in extra:
        problems.append(f"{n}: hostpulse writes it, node exporter does not")
    return problems, missing


def collector_success(text):
    return {labels["collector"]: v for labels, v in
            ((dict(k), v) for k, v in parse(text, "scrape")
             .get("node_scrape_collector_success", ("", {}))[1].items())}


def host_phase(binary, tmp):
    peer = start_peer(tmp, "peer")
    service = hp.Service(binary)
    try:
        first = get(PEER_PORT)
        status, ours_text, _ = hp.fetch("/metrics")
        second = get(PEER_PORT)
    finally:
        service.stop()
        hp.end(peer)
    if status != 200:
        hp.fail(f"GET /metrics answered {status}")
    before, ours, after = (parse(first, "node exporter's scrape"), parse(ours_text, "the scrape"),
                           parse(second, "node exporter's second scrape"))
    problems, missing = compare_host(before, ours, after)
    both = sorted(n for n in before if n in ours and not NOT_COLLECTED.match(n))
    hp.log(f"host: {len(both)} families in both, checked; hostpulse lacks {len(missing)} of node "
          f"exporter's {sum(1 for n in before if not NOT_COLLECTED.match(n))}")
    for n in missing:
        hp.log(f"  missing: {n}")
    peer_ok, ours_ok = collector_success(first), collector_success(ours_text)
    for c, v in sorted(ours_ok.items()):
        if v != 1 and peer_ok.get(c) == 1:
            problems.append(f"collector {c} failed where node exporter's succeeds:\n"
                            f"{service.text()[-3000:]}")
    return problems + [f"missing family {n}" for n in missing]


# --- the same switches, filters and collect[] given to both -----------------------------------

# Each case: the command line both take, the path both are scraped at, and whether both run the
# very same collectors (with the defaults on, node exporter runs some hostpulse lacks).
FLAG_CASES = [
    (["--collector.disable-defaults", "--collector.filesystem", "--collector.diskstats",
      "--collector.netdev", "--collector.netclass", "--collector.loadavg",
      "--collector.filesystem.mount-points-exclude=^/(proc|sys|dev)($|/)",
      "--collector.filesystem.fs-types-exclude=^(proc|sysfs|devpts|cgroup2?)$",
      "--collector.diskstats.device-exclude=^(loop|ram)",
      # node exporter refuses an include beside its default exclusion, so that goes first.
      "--collector.netdev.device-exclude=", "--collector.netdev.device-include=^(lo|hpcmp)",
      "--collector.netclass.ignored-devices=^lo$"], "/metrics", True),
    (["--no-collector.cpu", "--no-collector.netclass", "--no-collector.arp",
      "--collector.netdev.device-exclude=^hpcmp"], "/metrics", False),
    ([], "/metrics?collect[]=meminfo&collect[]=loadavg&collect[]=netdev&collect[]=uname", True),
]


def flags_phase(binary, tmp):
    problems = []
    for n, (args, path, same_collectors) in enumerate(FLAG_CASES):
        what = f"flags {' '.join(args) or '(none)'} at {path}"
        peer = start_peer(tmp, f"peer-flags{n}", *args)
        service = hp.Service(binary, args=args)
        try:
            first = get(PEER_PORT, path)
            status, ours_text, _ = hp.fetch(path)
            second = get(PEER_PORT, path)
        finally:
            service.stop()
            hp.end(peer)
        if status != 200:
            problems.append(f"{what}: GET answered {status}: {ours_text[:200]}")
            continue
        before, ours, after = (parse(first, "node exporter's scrape"),
                               parse(ours_text, "the scrape"),
                               parse(second, "node exporter's second scrape"))
        found, missing = compare_host(before, ours, after)
        problems += [f"{what}: {p}" for p in found]
        problems += [f"{what}: missing family {m}" for m in missing]
        peer_ok, ours_ok = collector_success(first), collector_success(ours_text)
        if not set(ours_ok) <= set(peer_ok):
            problems.append(f"{what}: collectors only hostpulse ran: "
                            f"{sorted(set(ours_ok) - set(peer_ok))}")
        if same_collectors and set(ours_ok) != set(peer_ok):
            problems.append(f"{what}: collectors {sorted(ours_ok)}, node exporter's "
                            f"{sorted(peer_ok)}")
        hp.log(f"{what}: {len(ours)} families, {len(ours_ok)} collectors, as node exporter's")
    return problems


# --- fixture trees ----------------------------------------------------------------------------

# Proc fixtures of the unit tests that node exporter reads too, one file tree.
PROC_FIXTURES = ["arp/two_devices", "conntrack/loaded", "entropy/both", "filefd/plain",
                 "netstat/host", "pressure/host", "sockstat/host", "softnet/three_cpus",
                 "udp_queues/two_sockets", "vmstat/host", "mdadm/arrays", "schedstat/two_cpus",
                 "nfs/client", "nfsd/old_kernel"]
# Sysfs fixtures of the hardware collectors, copied with their links (hwmon names a chip by the
# device its link leads to).
SYS_FIXTURES = ["hwmon/chips", "bonding/two_bonds", "nvme/two_controllers", "dmi/desktop",
                "rapl/intel", "edac/two_controllers"]
FIXTURE_COLLECTORS = ["arp", "conntrack", "entropy", "filefd", "netstat", "pressure", "sockstat",
                      "softnet", "udp_queues", "vmstat", "cpufreq", "powersupplyclass",
                      "thermal_zone", "mdadm", "schedstat", "nfs", "nfsd", "hwmon", "bonding",
                      "nvme", "dmi", "rapl", "edac"]
FIXTURE_FAMILIES = re.compile(
    r"^node_(arp_|nf_conntrack_|entropy_|filefd_|netstat_|pressure_|sockstat_|softnet_|"
    r"udp_queues|vmstat_|cpu_frequency_|cpu_scaling_|power_supply_|thermal_zone_|"
    r"cooling_device_|md_|schedstat_|nfs_|nfsd_|hwmon_|bonding_|nvme_|dmi_|rapl_|edac_)")
# Series whose values differ on purpose, with why.
FIXTURE_DIFFERENT = {
    ("node_nfsd_requests_total", (("method", m), ("proto", "4"))):
        "node exporter reads the NFSv4 operations two places early from VERIFY on"
    for m in ("Verify", "Write", "RelLockOwner")
}


def write(root, path, text):
    p = os.path.join(root, path)
    os.makedirs(os.path.dirname(p), exist_ok=True)
    with open(p, "w") as f:
        f.write(text + "\n")


def sysfs_tree(sys_root):
    """Batteries, a mains adapter, thermal zones, cooling devices and CPU frequencies in the
    kernel's sysfs formats (Documentation/ABI/testing/sysfs-class-power, sysfs-class-thermal,
    sysfs-devices-system-cpu), complete enough for node exporter's readers."""
    bat = "class/power_supply/BAT0/"
    for name, value in [("type", "Battery"), ("status", "Charging"), ("present", "1"),
                        ("capacity", "61"), ("capacity_level", "Normal"), ("cycle_count", "412"),
                        ("voltage_now", "12618000"), ("voltage_min_design", "11400000"),
                        ("current_now", "2250000"), ("charge_now", "3102000"),
                        ("charge_full", "5084000"), ("charge_full_design", "5800000"),
                        ("temp", "-15"), ("time_to_full_now", "2710"), ("technology", "Li-poly"),
                        ("manufacturer", 'Say "cheese"'), ("model_name", "5B10W13930"),
                        ("serial_number", "  7\\x  "), ("health", "Good"),
                        ("voltage_avg", "12600000"), ("uevent", "POWER_SUPPLY_NAME=BAT0")]:
        write(sys_root, bat + name, value)
    for name, value in [("type", "Mains"), ("online", "1")]:
        write(sys_root, "class/power_supply/ADP1/" + name, value)
    for n, (kind, temp) in enumerate([("acpitz", "27800"), ("x86_pkg_temp", "-1000"),
                                      ("iwlwifi_1", "4294967")]):
        for name, value in [("type", kind), ("temp", temp), ("policy", "step_wise"),
                            ("mode", "enabled")]:
            write(sys_root, f"class/thermal/thermal_zone{n}/{name}", value)
    for n, (kind, cur, top) in enumerate([("Processor", "0", "3"), ("intel_powerclamp", "-1", "50")]):
        for name, value in [("type", kind), ("cur_state", cur), ("max_state", top)]:
            write(sys_root, f"class/thermal/cooling_device{n}/{name}", value)
    for cpu, (cur, scaling) in enumerate([("2100000", "2100012"), ("800000", "799998")]):
        for name, value in [("cpuinfo_cur_freq", cur), ("cpuinfo_max_freq", "4700000"),
                            ("cpuinfo_min_freq", "400000"), ("cpuinfo_transition_latency", "0"),
                            ("scaling_cur_freq", scaling), ("scaling_max_freq", "4700000"),
                            ("scaling_min_freq", "400000"), ("scaling_governor", "powersave"),
                            ("scaling_available_governors", "performance powersave"),
                            ("scaling_driver", "intel_pstate"), ("scaling_setspeed", "<unsupported>"),
                            ("related_cpus", str(cpu)), ("affected_cpus", str(cpu))]:
            write(sys_root, f"devices/system/cpu/cpu{cpu}/cpufreq/{name}", value)
    write(sys_root, "devices/system/cpu/cpu2/online", "0")  # no policy: no figures


def fixture_phase(binary, testdata, tmp):
    tree = f"{tmp}/tree"
    for case in PROC_FIXTURES:
        shutil.copytree(os.path.join(testdata, case, "proc"), f"{tree}/proc", dirs_exist_ok=True)
    sysfs_tree(f"{tree}/sys")
    for case in SYS_FIXTURES:
        shutil.copytree(os.path.join(testdata, case, "sys"), f"{tree}/sys", symlinks=True,
                        dirs_exist_ok=True)
    peer = start_peer(tmp, "peer-fixture", "--collector.disable-defaults",
                      *(f"--collector.{c}" for c in FIXTURE_COLLECTORS),
                      f"--path.procfs={tree}/proc", f"--path.sysfs={tree}/sys")
    service = hp.Service(binary, env={"HOST_PROC": f"{tree}/proc", "HOST_SYS": f"{tree}/sys",
                                      "HOST_ROOT": f"{tree}/root"})
    try:
        peer_text = get(PEER_PORT)
        status, ours_text, _ = hp.fetch("/metrics")
    finally:
        service.stop()
        hp.end(peer)
    if status != 200:
        hp.fail(f"GET /metrics on the fixture tree answered {status}")
    peer_fams = {n: f for n, f in parse(peer_text, "node exporter's scrape").items()
                 if FIXTURE_FAMILIES.match(n)}
    ours = {n: f for n, f in parse(ours_text, "the scrape").items() if FIXTURE_FAMILIES.match(n)}
    problems = []
    for name in sorted(set(peer_fams) | set(ours)):
        if name not in ours or name not in peer_fams:
            problems.append(f"fixture: {name} only in {'node exporter' if name in peer_fams else 'hostpulse'}")
            continue
        (ptype, ps), (otype, os_) = peer_fams[name], ours[name]
        if ptype != otype:
            problems.append(f"fixture: {name}: type {otype}, node exporter's {ptype}")
        if set(ps) != set(os_):
            problems.append(f"fixture: {name}: series {sorted(os_)}, node exporter's {sorted(ps)}")
            continue
        for key, v in os_.items():
            if (name, key) in FIXTURE_DIFFERENT:
                continue
            if not close(v, ps[key]):
                problems.append(f"fixture: {name}{dict(key)} = {v}, node exporter's {ps[key]}")
    peer_ok, ours_ok = collector_success(peer_text), collector_success(ours_text)
    for c in FIXTURE_COLLECTORS:
        if peer_ok.get(c) != 1 or ours_ok.get(c) != 1:
            problems.append(f"fixture: collector {c}: success {ours_ok.get(c)}, node exporter's "
                            f"{peer_ok.get(c)}\n{open(f'{tmp}/peer-fixture.log').read()[-2000:]}")
    hp.log(f"fixture trees: {len(ours)} families of {len(FIXTURE_COLLECTORS)} collectors, "
          f"{sum(len(s) for _, s in ours.values())} series compared")
    return problems


def main(binary, testdata):
    if not os.access(NODE_EXPORTER, os.X_OK):
        hp.skip(f"{NODE_EXPORTER} is not installed (Debian package prometheus-node-exporter)")
    try:
        import prometheus_client.parser  # noqa: F401
    except ImportError:
        hp.skip("the Prometheus client's parser is missing (Debian package python3-prometheus-client)")
    if os.geteuid() != 0:
        hp.skip("needs root for the neighbour's namespace and veth pair")
    # Sysfs shows the network devices of the namespace that mounted it: mounted afresh here, it
    # shows this namespace's, as a container's does, and both exporters read the same devices.
    hp.command(["mount", "-t", "sysfs", "sysfs", "/sys"], timeout=30)
    tmp = tempfile.mkdtemp(prefix="hp-compare-")
    holder = None
    try:
        holder = neighbour()
        problems = (host_phase(binary, tmp) + flags_phase(binary, tmp) +
                    fixture_phase(binary, testdata, tmp))
    finally:
        if holder is not None:
            hp.end(holder)
        shutil.rmtree(tmp, ignore_errors=True)
    if problems:
        hp.fail(f"{len(problems)} differences from node exporter:\n" + "\n".join(problems))
    hp.log("same families, types, labels and values as node exporter")


if __name__ == "__main__":
    # In network and mount namespaces of its own: node exporter takes port 9100, hostpulse 1323,
    # and the sysfs mounted here is seen nowhere else.
    hp.run(main, time_limit=100, args=("hostpulse binary", "collectors' testdata directory"),
           mount=True)
