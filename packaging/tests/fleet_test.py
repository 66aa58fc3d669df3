"""A fleet end to end through the engines operators run: three hostpulse hosts, each in a network
namespace of its own behind a veth pair; a real Prometheus server scraping their /metrics every
second, once as job "hostpulse" and once as job "node" with the alerting rules of a fleet that runs
node exporter (tests/prometheus/node-rules.yml); beside it collectd polling their / with curl_json
and exposing the values with write_prometheus, which Prometheus scrapes too. Asked through
Prometheus's HTTP API: every host is up, the node rules evaluate without error on every family
they read, the receive rate of one host matches the traffic the test sends it, and the collectd
path shows the same memory total as /metrics.
One more host serves TLS with basic authentication (--web.config.file, a certificate made at
run time), which Prometheus scrapes with scheme https, tls_config.ca_file and basic_auth.

Everything lives in namespaces the test makes (the collector's, which it enters first, and one per
host), on addresses of the benchmarking range 198.18.0.0/15 that exist only there; it all ends
with the test.

Usage: fleet_test.py <hostpulse binary>"""

import json
import os
import re
import shutil
import socket
import subprocess
import tempfile
import time
import urllib.parse
import urllib.request

import hostpulse_harness as hp
import hostpulse_tls

NODE_RULES = os.path.join(os.path.dirname(os.path.abspath(__file__)), "prometheus", "node-rules.yml")

PROMETHEUS = "/usr/bin/prometheus"
HOSTS = 3
PROM_PORT = 9090
COLLECTD_PORT = 9103
WAIT_S = 40
TRAFFIC_RATE = 2_000_000  # bytes a second into host 1
TRAFFIC_S = 10
PAYLOAD = 1400  # UDP payload; on the wire each datagram adds UDP, IP and Ethernet headers
FRAME = PAYLOAD + 8 + 20 + 14
TOLERANCE = 0.15
TLS_HOST = HOSTS + 1  # one more host, scraped over TLS with basic authentication
TLS_PASSWORD = "fleet-scrape-secret"
# write_prometheus names a value collectd_<plugin>_<type> and labels it with the host as instance,
# the plugin instance under the plugin's name and the type instance as "type".
# Hosts 1 and 2 as the hostpulse job sees them (the node job scrapes the same hosts).
HOST1 = 'job="hostpulse",instance="198.18.1.2:1323"'
HOST2 = 'job="hostpulse",instance="198.18.2.2:1323"'
COLLECTD_MEMORY = 'collectd_hostpulse_memory{instance="host1",type="total"}'

opener = urllib.request.build_opener(urllib.request.ProxyHandler({}))


def host_addr(i):
    return f"198.18.{i}.2"


def run(*cmd):
    hp.command(list(cmd), timeout=30)


def query(expr, at=None):
    params = {"query": expr}
    if at is not None:
        params["time"] = f"{at:.3f}"
    url = f"http://127.0.0.1:{PROM_PORT}/api/v1/query?{urllib.parse.urlencode(params)}"
    with opener.open(url, timeout=5) as r:
        answer = json.load(r)
    if answer.get("status") != "success":
        hp.fail(f"query {expr}: {answer}")
    return [(s["metric"], float(s["value"][1])) for s in answer["data"]["result"]]


def rules_health():
    """{rule name: (health, last error)} of the rules Prometheus has evaluated."""
    with opener.open(f"http://127.0.0.1:{PROM_PORT}/api/v1/rules", timeout=5) as r:
        answer = json.load(r)
    return {rule["name"]: (rule["health"], rule.get("lastError", ""))
            for group in answer["data"]["groups"] for rule in group["rules"]}


def node_rule_families():
    """The families the node rules read, less those whose source this kernel lacks (every host
    reads this machine's /proc)."""
    with open(NODE_RULES) as f:
        names = set(re.findall(r"\bnode_[a-z_]+\b", f.read()))
    if not os.path.exists("/proc/sys/net/netfilter/nf_conntrack_count"):
        names -= {n for n in names if n.startswith("node_nf_conntrack_")}
    return sorted(names)


def wait_for(what, check, procs, logs):
    deadline = time.monotonic() + WAIT_S
    while True:
        for name, p in procs.items():
            if p.poll() is not None:
                hp.fail(f"{name} exited with {p.returncode}:\n{logs()}")
        try:
            if check():
                return
        except OSError:
            pass  # Prometheus not listening yet
        if time.monotonic() > deadline:
            hp.fail(f"{what} within {WAIT_S} s did not happen:\n{logs()}")
        time.sleep(0.5)


def send_traffic(addr):
    """TRAFFIC_RATE bytes of UDP payload a second to addr for TRAFFIC_S seconds, paced in 10 ms
    steps. Nothing listens there, so the datagrams end at the host's interface counters."""
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    data = b"\0" * PAYLOAD
    per_step = TRAFFIC_RATE / 100 / PAYLOAD
    start = time.monotonic()
    sent = 0
    step = 0
    while time.monotonic() - start < TRAFFIC_S:
        step += 1
        while sent < per_step * step:
            try:
                s.sendto(data, (addr, 9))
            except ConnectionRefusedError:
                pass  # the ICMP answer of the datagram before
            sent += 1
        pause = start + step / 100 - time.monotonic()
        if pause > 0:
            time.sleep(pause)
    s.close()
    return sent, time.monotonic() - start


def main(binary):
    for path, package in ((PROMETHEUS, "prometheus"), (hp.COLLECTD, "collectd-core")):
        if not os.access(path, os.X_OK):
            hp.skip(f"{path} is not installed (Debian package {package})")
    for plugin in ("curl_json", "write_prometheus"):
        if not os.path.exists(f"/usr/lib/collectd/{plugin}.so"):
            hp.skip(f"collectd's {plugin} plugin is missing")
    if os.geteuid() != 0:
        hp.skip("needs root for its hosts' network namespaces and veth pairs")
    started = time.monotonic()

    tmp = tempfile.mkdtemp(prefix="hp-fleet-")
    procs = {}
    holders = []
    hosts = []
    try:
        # One namespace per host, held by a sleeping process; a veth pair joins it to this one.
        # The last host serves TLS with basic authentication, as a fleet's hosts may.
        ca = hostpulse_tls.make_ca(tmp, "fleet-ca")
        server = hostpulse_tls.make_leaf(tmp, "host-tls", ca, sans=f"IP:{host_addr(TLS_HOST)}")
        web_config = hostpulse_tls.write_config(
            f"{tmp}/web.yml", tls={"cert_file": server[0], "key_file": server[1]},
            users={"prometheus": hostpulse_tls.bcrypt_hash(TLS_PASSWORD, cost=10)})
        for i in range(1, TLS_HOST + 1):
            holder = hp.spawn(["unshare", "-n", "--", "sleep", "300"])
            holders.append(holder)
            mine = os.readlink("/proc/self/ns/net")
            deadline = time.monotonic() + 5
            while os.readlink(f"/proc/{holder.pid}/ns/net") == mine:
                if time.monotonic() > deadline:
                    hp.fail("the host namespace did not appear")
                time.sleep(0.01)
            ns = f"/proc/{holder.pid}/ns/net"
            run("ip", "link", "add", f"hpfleet{i}", "type", "veth", "peer", "name", "eth0",
                "netns", str(holder.pid))
            run("ip", "addr", "add", f"198.18.{i}.1/24", "dev", f"hpfleet{i}")
            run("ip", "link", "set", f"hpfleet{i}", "up")
            for cmd in (["ip", "link", "set", "lo", "up"],
                        ["ip", "addr", "add", f"{host_addr(i)}/24", "dev", "eth0"],
                        ["ip", "link", "set", "eth0", "up"]):
                run("nsenter", f"--net={ns}", *cmd)
            args = ["--web.config.file", web_config] if i == TLS_HOST else []
            hosts.append(hp.Service(binary, args=args, wrapper=["nsenter", f"--net={ns}"]))
            procs[f"host{i}"] = hosts[-1].proc

        with open(f"{tmp}/collectd.conf", "w") as f:
            f.write(hp.collectd_config(tmp) + f"""LoadPlugin write_prometheus
<Plugin write_prometheus>
  Port "{COLLECTD_PORT}"
</Plugin>
LoadPlugin curl_json
<Plugin curl_json>
""")
            for i in range(1, HOSTS + 1):
                f.write(f"""  <URL "http://{host_addr(i)}:1323/">
    Instance "host{i}"
    Host "host{i}"
    Plugin "hostpulse"
    <Key "mem/total">
      Type "memory"
      Instance "total"
    </Key>
  </URL>
""")
            f.write("</Plugin>\n")
        with open(f"{tmp}/prometheus.yml", "w") as f:
            targets = ", ".join(f'"{host_addr(i)}:1323"' for i in range(1, HOSTS + 1))
            f.write(f"""global:
  scrape_interval: 1s
  scrape_timeout: 1s
  evaluation_interval: 1s
rule_files: ["{NODE_RULES}"]
scrape_configs:
  - job_name: hostpulse
    metrics_path: /metrics
    static_configs:
      - targets: [{targets}]
  - job_name: node
    static_configs:
      - targets: [{targets}]
  - job_name: hostpulse-tls
    metrics_path: /metrics
    scheme: https
    tls_config:
      ca_file: {ca[0]}
    basic_auth:
      username: prometheus
      password: {TLS_PASSWORD}
    static_configs:
      - targets: ["{host_addr(TLS_HOST)}:1323"]
  - job_name: collectd
    honor_labels: true
    static_configs:
      - targets: ["127.0.0.1:{COLLECTD_PORT}"]
""")
        procs["collectd"] = hp.spawn([hp.COLLECTD, "-f", "-C", f"{tmp}/collectd.conf"],
                                  stdout=subprocess.DEVNULL, stderr=subprocess.STDOUT)
        prom_log = open(f"{tmp}/prometheus.log", "wb")
        procs["prometheus"] = hp.spawn(
            [PROMETHEUS, f"--config.file={tmp}/prometheus.yml",
             f"--storage.tsdb.path={tmp}/data", f"--web.listen-address=127.0.0.1:{PROM_PORT}",
             "--web.console.templates=/nonexistent", "--web.console.libraries=/nonexistent"],
            stdout=prom_log, stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL)

        def logs():
            text = ""
            try:
                names = sorted({str(m) for m, _ in query('{job="collectd"}')})
                text += "--- series from collectd\n" + "\n".join(names[:20]) + "\n"
            except OSError:
                pass
            for name in ("prometheus.log", "collectd.log"):
                try:
                    text += f"--- {name}\n" + open(f"{tmp}/{name}", errors="replace").read()[-3000:]
                except OSError:
                    pass
            for i, host in enumerate(hosts, 1):
                text += f"--- host{i}\n" + host.text()[-3000:]
            return text

        def all_up():
            up = query('up')
            ups = {m["job"] + "/" + m["instance"]: v for m, v in up}
            return len(ups) == 2 * HOSTS + 2 and all(v == 1 for v in ups.values())

        wait_for("every target up", all_up, procs, logs)
        up = query('up{job="hostpulse"}')
        hp.log(f"up: {sorted((m['instance'], v) for m, v in up)}")

        # The node rules on hostpulse's families: every family they read from every host, and
        # every rule evaluated without error.
        families = node_rule_families()

        def hosts_with(family):
            return len(query(f'count by (instance) ({family}{{job="node"}})'))

        def family_counts():
            return "\n".join(f"{f}: from {hosts_with(f)} hosts" for f in families)
        wait_for("every family of the node rules from every host",
                 lambda: all(hosts_with(f) == HOSTS for f in families), procs,
                 lambda: logs() + family_counts())

        def node_rules_evaluated():
            health = rules_health()
            return health and all(h != "unknown" for h, _ in health.values())
        wait_for("the node rules evaluated", node_rules_evaluated, procs, logs)
        failing = {n: e for n, (h, e) in rules_health().items() if h != "ok"}
        if failing:
            hp.fail(f"node rules failing on hostpulse: {failing}")
        hp.log(f"node rules: {len(rules_health())} evaluate on {len(families)} families from "
               f"{HOSTS} hosts")

        # The memory total both ways: /metrics (raw meminfo) and collectd's poll of /.
        def memory_both_ways():
            return (query(f'node_memory_MemTotal_bytes{{{HOST1}}}') and
                    query(COLLECTD_MEMORY))
        wait_for("memory totals on both paths", memory_both_ways, procs, logs)
        tls_instance = f"{host_addr(TLS_HOST)}:1323"
        wait_for("the TLS host's memory total",
                 lambda: query(f'node_memory_MemTotal_bytes{{instance="{tls_instance}"}}'),
                 procs, logs)
        over_tls = query(f'node_memory_MemTotal_bytes{{instance="{tls_instance}"}}')[0][1]
        if over_tls != hp.host_memory_total():
            hp.fail(f"memory total over TLS {over_tls}, meminfo {hp.host_memory_total()}")
        tls_out = hosts[TLS_HOST - 1].text()
        if TLS_PASSWORD in tls_out or '"status":401' in tls_out:
            hp.fail(f"the TLS host's output shows the password or a 401:\n{tls_out[-2000:]}")
        hp.log(f"{tls_instance} scraped over TLS with basic authentication")
        scraped = query(f'node_memory_MemTotal_bytes{{{HOST1}}}')[0][1]
        polled = query(COLLECTD_MEMORY)[0][1]
        if scraped != polled or scraped != hp.host_memory_total():
            hp.fail(f"memory total: /metrics {scraped}, collectd {polled}, "
                    f"the host {hp.host_memory_total()}")
        hp.log(f"memory total {scraped:.0f} on both paths")

        # Known traffic into host 1, and Prometheus's rate over the middle of it.
        datagrams, took = send_traffic(host_addr(1))
        ended = time.time()
        sent_rate = datagrams * FRAME / took
        time.sleep(2.5)  # scrapes past the end
        expr = f'rate(node_network_receive_bytes_total{{{HOST1},device="eth0"}}[5s])'
        rate = query(expr, at=ended - 1)
        if len(rate) != 1:
            hp.fail(f"{expr}: {rate}\n{logs()}")
        measured = rate[0][1]
        hp.log(f"receive rate of host 1: sent {sent_rate:.0f} B/s, Prometheus says {measured:.0f} "
               f"B/s ({measured / sent_rate - 1:+.1%})")
        if abs(measured / sent_rate - 1) > TOLERANCE:
            hp.fail(f"rate {measured:.0f} B/s for {sent_rate:.0f} B/s sent")
        quiet = query(f'rate(node_network_receive_bytes_total{{{HOST2},'
                      'device="eth0"}[5s])', at=ended - 1)
        if not quiet or quiet[0][1] > sent_rate * 0.05:
            hp.fail(f"host 2, sent nothing, receives {quiet}")
        hp.log(f"fleet test took {time.monotonic() - started:.1f} s")
    finally:
        for p in list(procs.values()) + holders:
            hp.end(p)
        shutil.rmtree(tmp, ignore_errors=True)


if __name__ == "__main__":
    hp.run(main, time_limit=130)
