"""Shared pieces of the packaging tests: a private network namespace, starting hostpulse and
waiting for its listening line, fetching the document, and reading /proc for comparison."""

import json
import os
import shutil
import signal
import subprocess
import sys
import time
import urllib.error
import urllib.request

SKIP = 77  # ctest's SKIP_RETURN_CODE for these tests
PORT = 1323


def skip(why):
    print(f"SKIPPED: {why}", flush=True)
    sys.exit(SKIP)


def fail(why):
    print(f"FAILED: {why}", flush=True)
    sys.exit(1)


def in_private_netns(extra_unshare=()):
    """Re-runs this script inside new namespaces (a private network namespace, so serving on port
    1323 collides with nothing) and brings the loopback interface up there. Returns only inside the
    namespaces; returns False when it could not make them, and the caller goes on without."""
    if os.environ.get("HP_TEST_IN_NETNS") == "1":
        subprocess.run(["ip", "link", "set", "lo", "up"], check=True)
        return True
    if os.geteuid() != 0 or not shutil.which("unshare") or not shutil.which("ip"):
        return False
    probe = subprocess.run(["unshare", "-n", *extra_unshare, "true"], capture_output=True)
    if probe.returncode != 0:
        return False
    env = dict(os.environ, HP_TEST_IN_NETNS="1")
    os.execvpe("unshare", ["unshare", "-n", *extra_unshare, "--", sys.executable, *sys.argv], env)
    return True  # not reached


class Service:
    """hostpulse running in the background, its standard output in a file."""

    def __init__(self, binary, out_path, env=None, timeout=30.0, wrapper=()):
        """`wrapper` runs the binary under another program (strace ...), which must end when the
        binary does."""
        self.out_path = out_path
        self._out = open(out_path, "wb")
        self._wrapped = bool(wrapper)
        self.proc = subprocess.Popen([*wrapper, binary], stdout=self._out,
                                     stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL, env=env)
        deadline = time.monotonic() + timeout
        while "http server started on" not in self.output():
            if self.proc.poll() is not None:
                fail(f"{binary} exited with {self.proc.returncode} before listening:\n"
                     f"{self.output()}")
            if time.monotonic() > deadline:
                self.stop()
                fail(f"{binary} printed no listening line within {timeout} s:\n{self.output()}")
            time.sleep(0.05)

    def _children(self):
        pids = []
        for task in os.listdir(f"/proc/{self.proc.pid}/task"):
            try:
                with open(f"/proc/{self.proc.pid}/task/{task}/children") as f:
                    pids += [int(p) for p in f.read().split()]
            except OSError:
                pass
        return pids

    def output(self):
        with open(self.out_path, "rb") as f:
            return f.read().decode("utf-8", "replace")

    def stop(self):
        if self._wrapped and self.proc.poll() is None:
            # A tracer that is itself terminated would let the service run on: end the service.
            for pid in self._children():
                try:
                    os.kill(pid, signal.SIGTERM)
                except ProcessLookupError:
                    pass
            try:
                self.proc.wait(timeout=10)
            except subprocess.TimeoutExpired:
                pass
        if self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(timeout=10)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        self._out.close()


def fetch(path="/", host="127.0.0.1", timeout=10):
    """GET over loopback; returns (status, body text, content type)."""
    opener = urllib.request.build_opener(urllib.request.ProxyHandler({}))  # never via a proxy
    try:
        with opener.open(f"http://{host}:{PORT}{path}", timeout=timeout) as r:
            return r.status, r.read().decode("utf-8"), r.headers.get("Content-Type")
    except urllib.error.HTTPError as e:
        return e.code, e.read().decode("utf-8"), e.headers.get("Content-Type")


def document(host="127.0.0.1"):
    status, body, _ = fetch("/", host)
    if status != 200:
        fail(f"GET / answered {status}: {body}")
    return json.loads(body)


def meminfo_total(proc="/proc"):
    with open(os.path.join(proc, "meminfo")) as f:
        for line in f:
            key, _, value = line.partition(":")
            if key == "MemTotal":
                return int(value.split()[0]) * 1024
    fail("no MemTotal in meminfo")


def net_totals(proc="/proc"):
    """(sent, recv) summed over every interface, as the service sums them."""
    sent = recv = 0
    with open(os.path.join(proc, "net/dev")) as f:
        for line in f.readlines()[2:]:
            name, _, rest = line.rpartition(":")
            if not name.strip():
                continue
            fields = rest.split()
            recv += int(fields[0])
            sent += int(fields[8])
    return sent, recv


def uptime_seconds():
    with open("/proc/uptime") as f:
        return float(f.read().split()[0])


def leaves(doc, prefix=""):
    """Slash-separated paths of every number in the document ("mem/total", "loads/0")."""
    if isinstance(doc, dict):
        for k, v in doc.items():
            yield from leaves(v, f"{prefix}{k}/")
    elif isinstance(doc, list):
        for i, v in enumerate(doc):
            yield from leaves(v, f"{prefix}{i}/")
    else:
        yield prefix.rstrip("/")
