"""The one harness of the tests that run the real binary (reliability and packaging) and of the
benchmark helpers.

It gives a script a network namespace of its own (so serving on port 1323 collides with nothing),
starts the service and reads its standard output line by line as it is written, talks to it with a
small blocking HTTP/1.1 client, reads a process's figures from /proc, and reads the host's own
figures from sources other than the files the service reads. Every wait is bounded: sockets and
commands carry time-outs, and run() ends a script that outlives its time limit.

A script passes its checks with check() or fail() (a Failure), skips with skip() (exit status 77,
ctest's SKIP_RETURN_CODE) and hands its main function to run().
"""

import ctypes
import fcntl
import json
import os
import re
import resource
import signal
import socket
import struct
import subprocess
import sys
import threading
import time
import traceback
import urllib.error
import urllib.request

PORT = 1323
SKIP = 77

DOC_KEYS = ["cpu", "mem", "swap", "disk", "uptime", "loads", "tcpCount", "udpCount", "netIO",
            "netTraffic"]
DOC_CONTENT_TYPE = "text/plain; charset=UTF-8"
ACCESS_KEYS = ["time", "id", "remote_ip", "host", "method", "uri", "user_agent", "status", "error",
               "latency", "latency_human", "bytes_in", "bytes_out"]
LISTENING = "http server started on"
LISTENING_TLS = "https server started on"  # with TLS from --web.config.file
ACCEPT_RETRY = re.compile(r"^hostpulse: http: Accept error: (.+); retrying in (\d+ms|1s)\n$")

SANITIZER = os.environ.get("HP_SANITIZER", "none")  # "address" or "thread" when built in

_libc = ctypes.CDLL(None, use_errno=True)
_PR_SET_PDEATHSIG = 1
_services = []


class Failure(Exception):
    pass


class TimeLimit(BaseException):
    """Raised by the alarm; a BaseException, so no `except Exception` of a test swallows it."""


def check(cond, message):
    if not cond:
        raise Failure(message)


def fail(message):
    raise Failure(message)


def log(message):
    print(message, flush=True)


def skip(message):
    log(f"SKIP: {message}")
    sys.exit(SKIP)


def env_int(name, default):
    value = os.environ.get(name, "")
    return int(value) if value else default


# --- running a script ------------------------------------------------------------------------

def run(main, time_limit, args=("hostpulse binary",), network=True, mount=False):
    """Runs main(*args from the command line), bounded by `time_limit` seconds, and exits: 0 when
    it returns, 1 on a Failure, an error or the time limit, 77 when it skipped. With `network` it
    runs in a network namespace of its own, with `mount` in a mount namespace of its own as well
    (whose mounts never reach the machine's); it skips where they cannot be made. Services it
    started are stopped however it ends."""
    if len(sys.argv) < 1 + len(args):
        print(f"usage: {sys.argv[0]} " + " ".join(f"<{a}>" for a in args), file=sys.stderr)
        sys.exit(2)

    def hard_stop(signum, frame):
        log("FAIL: cleaning up took too long")
        _stop_all(kill=True)
        os._exit(1)

    def on_alarm(signum, frame):
        signal.signal(signal.SIGALRM, hard_stop)
        signal.alarm(30)  # for the clean-up that the exception starts
        raise TimeLimit()

    signal.signal(signal.SIGALRM, on_alarm)
    signal.alarm(time_limit)
    status = 0
    try:
        if network or mount:
            private_namespaces(mount=mount)
        main(*sys.argv[1:1 + len(args)])
        log("PASS")
    except Failure as e:
        log(f"FAIL: {e}")
        status = 1
    except TimeLimit:
        log(f"FAIL: still running after {time_limit} s")
        status = 1
    except SystemExit as e:
        status = e.code if isinstance(e.code, int) else (0 if e.code is None else 1)
    except Exception:  # noqa: BLE001 - an error of the test itself fails it with its trace
        traceback.print_exc()
        status = 1
    finally:
        _stop_all()
    sys.stdout.flush()
    sys.stderr.flush()
    # Threads of the test that still wait on a socket must not hold the exit.
    os._exit(status)


def _bring_loopback_up():
    # SIOCGIFFLAGS / SIOCSIFFLAGS on "lo"; a fresh namespace starts with it down.
    ifreq = struct.pack("16sh22x", b"lo", 0)
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
        flags = struct.unpack("16sh22x", fcntl.ioctl(s, 0x8913, ifreq))[1]
        fcntl.ioctl(s, 0x8914, struct.pack("16sh22x", b"lo", flags | 0x1))


def private_namespaces(mount=False):
    """Moves this process, and all it starts later, into a network namespace of its own with
    loopback up; with `mount`, into a mount namespace of its own too, whose mounts propagate
    nowhere. Skips where that cannot be done."""
    clone_newns, clone_newnet, clone_newuser = 0x00020000, 0x40000000, 0x10000000
    if mount:
        if _libc.unshare(clone_newns | clone_newnet) != 0:
            skip("cannot make a private mount and network namespace: "
                 f"{os.strerror(ctypes.get_errno())} (run as root)")
        ms_rec, ms_private = 0x4000, 0x40000
        if _libc.mount(None, b"/", None, ms_rec | ms_private, None) != 0:
            skip(f"cannot make the mounts private: {os.strerror(ctypes.get_errno())}")
    elif _libc.unshare(clone_newnet) != 0:
        err = ctypes.get_errno()
        # Without root a user namespace may still grant a network namespace.
        if _libc.unshare(clone_newuser | clone_newnet) != 0:
            skip(f"cannot create a private network namespace: {os.strerror(err)} "
                 "(run as root, or allow unprivileged user namespaces)")
    _bring_loopback_up()


def raise_nofile(want):
    """Raises this process's descriptor limit to at least `want`, or skips."""
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    if soft >= want:
        return
    try:
        resource.setrlimit(resource.RLIMIT_NOFILE, (want, max(hard, want)))
    except (ValueError, OSError) as e:
        skip(f"cannot raise RLIMIT_NOFILE to {want} (hard limit {hard}): {e}")


def _die_with_test():
    _libc.prctl(_PR_SET_PDEATHSIG, signal.SIGKILL)


def spawn(cmd, preexec=None, **kwargs):
    """Popen for a helper process (a peer, a namespace holder) that ends when the test does, even
    when ctest kills the test at its time-out."""
    def prepare():
        _die_with_test()
        if preexec:
            preexec()
    return subprocess.Popen(cmd, preexec_fn=prepare, **kwargs)


def end(proc, timeout=10):
    """Terminates `proc` and waits for it, killing it when it does not end within `timeout`."""
    if proc.poll() is None:
        proc.terminate()
    try:
        proc.wait(timeout=timeout)
    except subprocess.TimeoutExpired:
        proc.kill()
        proc.wait()


def command(cmd, timeout=300, **kwargs):
    """Runs `cmd` to its end within `timeout` seconds; returns its standard output, fails with
    its output when it exits with another status than 0."""
    try:
        r = subprocess.run(cmd, capture_output=True, text=True, timeout=timeout, **kwargs)
    except subprocess.TimeoutExpired:
        fail(f"{' '.join(cmd)} still running after {timeout} s")
    if r.returncode != 0:
        fail(f"{' '.join(cmd)} exited {r.returncode}:\n{r.stdout[-4000:]}{r.stderr[-4000:]}")
    return r.stdout


COLLECTD = "/usr/sbin/collectd"


def collectd_config(workdir):
    """The head of a config for a collectd of the test's own: everything it keeps under
    `workdir`, a poll every second, its log in workdir/collectd.log. Plugins follow."""
    return f"""Hostname "collector"
FQDNLookup false
BaseDir "{workdir}/collectd"
PIDFile "{workdir}/collectd.pid"
PluginDir "/usr/lib/collectd"
TypesDB "/usr/share/collectd/types.db"
Interval 1
LoadPlugin logfile
<Plugin logfile>
  LogLevel info
  File "{workdir}/collectd.log"
</Plugin>
"""


def hardening(binary):
    """Which of Debian's hardening measures `binary` shows (readelf): a position-independent
    executable, RELRO, immediate binding, the stack protector and fortified libc calls, the last
    two as the symbols it imports, which a stripped binary keeps."""
    header = command(["readelf", "-h", "-W", binary])
    segments = command(["readelf", "-l", "-W", binary])
    dynamic = command(["readelf", "-d", "-W", binary])
    imports = command(["readelf", "--dyn-syms", "-W", binary])
    return {
        "PIE": re.search(r"Type:\s+DYN", header) is not None,
        "RELRO": "GNU_RELRO" in segments,
        "BIND_NOW": re.search(r"\(FLAGS\)\s+.*BIND_NOW|\(FLAGS_1\)\s+Flags:.*\bNOW\b",
                              dynamic) is not None,
        "stack protector": "__stack_chk_fail" in imports,
        "fortified calls": re.search(r"\b__\w+_chk@", imports) is not None,
    }


# --- the service -----------------------------------------------------------------------------

def rss_kib(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    raise Failure(f"no VmRSS for process {pid}")


def cpu_seconds(pid):
    """User and system CPU time of process `pid` so far, all its threads together."""
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def _children(pid):
    pids = []
    for task in os.listdir(f"/proc/{pid}/task"):
        try:
            with open(f"/proc/{pid}/task/{task}/children") as f:
                pids += [int(p) for p in f.read().split()]
        except OSError:
            pass
    return pids


def _stop_all(kill=False):
    for s in _services:
        if kill and s.proc.poll() is None:
            s.proc.kill()
        s.stop()


class Service:
    """The binary under test, killed when the test ends.

    By default its standard output is read line by line as it is written, and the constructor
    returns once the listening line is out. With `stdout` (a descriptor, a file or DEVNULL) the
    output goes there instead and the constructor returns once port 1323 accepts a connection, as
    it does with `ready="port"` (for a wrapper that opens the socket before the service runs).
    `wrapper` runs the binary under another program (chroot, strace, nsenter, ...), which must end
    when the binary does. `env` adds to the environment, which otherwise is this process's without
    HOST_PROC. `nofile` sets the descriptor limit. `bounded_quarantine` keeps an ASan build's
    freed-block quarantine small, so RSS shows the service's own memory."""

    def __init__(self, binary, args=(), env=None, wrapper=(), nofile=None,
                 bounded_quarantine=False, stdout=None, preexec=None, ready="line", timeout=30):
        environ = dict(os.environ)
        environ.pop("HOST_PROC", None)
        environ.update(env or {})
        if bounded_quarantine:
            # ASan keeps freed blocks in a quarantine of up to 256 MiB, which looks like growth.
            # Other builds ignore the setting.
            opts = environ.get("ASAN_OPTIONS", "")
            environ["ASAN_OPTIONS"] = (opts + ":" if opts else "") + \
                "quarantine_size_mb=8:thread_local_quarantine_size_kb=256"

        def prepare_child():
            _die_with_test()
            if nofile is not None:
                resource.setrlimit(resource.RLIMIT_NOFILE, (nofile, nofile))
            if preexec:
                preexec()

        self.binary = binary
        self.lines = []  # raw bytes, each with its line feed (the last may lack one at EOF)
        self._cond = threading.Condition()
        self._eof = False
        self._wrapped = bool(wrapper)
        self._reader = None
        self.proc = subprocess.Popen([*wrapper, binary, *args], stdin=subprocess.DEVNULL,
                                     stdout=subprocess.PIPE if stdout is None else stdout,
                                     env=environ, preexec_fn=prepare_child)
        self.pid = self.proc.pid
        _services.append(self)
        if stdout is None:
            self._reader = threading.Thread(target=self._read, daemon=True)
            self._reader.start()
        if stdout is None and ready == "line":
            line = self.wait_line(_listening, timeout=timeout)
            if line is None:
                self._fail_start(f"printed no listening line within {timeout} s")
        else:
            self.wait_port(timeout)

    def _fail_start(self, why):
        code = self.proc.poll()
        if code is not None:
            why = f"exited with {code} before listening"
        self.stop()
        fail(f"{self.binary} {why}; output: {self.text()[-2000:]!r}")

    def wait_port(self, timeout=30):
        """Until port 1323 accepts a connection (closed at once); fails when the process ends or
        the time runs out."""
        deadline = time.monotonic() + timeout
        while True:
            try:
                socket.create_connection(("127.0.0.1", PORT), timeout=5).close()
                return
            except OSError:
                if self.proc.poll() is not None or time.monotonic() > deadline:
                    self._fail_start(f"accepted no connection on port {PORT} within {timeout} s")
                time.sleep(0.05)

    def _read(self):
        for raw in self.proc.stdout:
            with self._cond:
                self.lines.append(raw)
                self._cond.notify_all()
        with self._cond:
            self._eof = True
            self._cond.notify_all()

    def wait_until(self, pred, timeout):
        """Waits until pred(lines) holds or output ends; returns its last value."""
        deadline = time.monotonic() + timeout
        with self._cond:
            while True:
                value = pred(self.lines)
                if value or self._eof:
                    return value
                left = deadline - time.monotonic()
                if left <= 0:
                    return value
                self._cond.wait(left)

    def wait_line(self, match, timeout, start=0):
        """The first line from index `start` on that satisfies `match`, or None."""
        def find(lines):
            for l in lines[start:]:
                if match(l):
                    return l
            return None
        return self.wait_until(find, timeout)

    def wait_count(self, needle, n, timeout):
        """Waits until at least `n` lines hold `needle`; returns the count seen."""
        seen = {"index": 0, "count": 0}

        def enough(lines):
            for l in lines[seen["index"]:]:
                if needle in l:
                    seen["count"] += 1
            seen["index"] = len(lines)
            return seen["count"] >= n
        self.wait_until(enough, timeout)
        return seen["count"]

    def text(self):
        with self._cond:
            return b"".join(self.lines).decode("utf-8", "replace")

    def snapshot(self):
        with self._cond:
            return list(self.lines)

    def alive(self):
        return self.proc.poll() is None

    def rss_kib(self):
        return rss_kib(self.pid)

    def cpu_seconds(self):
        return cpu_seconds(self.pid)

    def stop(self):
        """Ends the process and waits until all of its output has been read."""
        if self._wrapped and self.proc.poll() is None:
            # A wrapper that is itself ended could leave the service running: end the service.
            for pid in _children(self.proc.pid):
                try:
                    os.kill(pid, signal.SIGTERM)
                except ProcessLookupError:
                    pass
            try:
                self.proc.wait(timeout=10)
            except subprocess.TimeoutExpired:
                pass
        end(self.proc)
        if self._reader:
            self._reader.join(timeout=10)


def _listening(line):
    return LISTENING.encode() in line or LISTENING_TLS.encode() in line


def output_after_listening(lines):
    """The lines after the listening line; fails when it is missing."""
    for i, l in enumerate(lines):
        if _listening(l):
            return lines[i + 1:]
    raise Failure("no listening line")


def access_lines(lines):
    """Parses every line after the listening line as an access line or a logger record; returns
    the access lines."""
    entries = []
    for l in output_after_listening(lines):
        check(l.endswith(b"\n"), f"line without its line feed: {l[:200]!r}")
        try:
            obj = json.loads(l)
        except ValueError:
            raise Failure(f"stdout line is not whole JSON: {l[:300]!r}")
        if "method" in obj:
            check(list(obj.keys()) == ACCESS_KEYS, f"access line keys: {list(obj.keys())}")
            entries.append(obj)
    return entries


# --- a client --------------------------------------------------------------------------------

class Closed(Exception):
    pass


class Response:
    def __init__(self, status, headers, body):
        self.status, self.headers, self.body = status, headers, body


def request_bytes(method="GET", target="/", headers=(), body=b"", port=PORT):
    out = [f"{method} {target} HTTP/1.1", f"Host: 127.0.0.1:{port}"]
    out += [f"{k}: {v}" for k, v in headers]
    if body:
        out.append(f"Content-Length: {len(body)}")
    return ("\r\n".join(out) + "\r\n\r\n").encode("latin-1") + body


class Conn:
    """One keep-alive client connection to the service on loopback. It reads answers framed by
    Content-Length or by the end of the connection, which is all the service sends."""

    def __init__(self, timeout=10, host="127.0.0.1", port=PORT):
        self.port = port
        self.sock = socket.create_connection((host, port), timeout=timeout)
        self.sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        self.buf = b""

    def close(self):
        self.sock.close()

    def send(self, data):
        self.sock.sendall(data)

    def request(self, method="GET", target="/", headers=(), body=b""):
        self.send(request_bytes(method, target, headers, body, self.port))
        return self.read_response(head=(method == "HEAD"))

    def fill(self):
        """Reads what has arrived into the buffer; raises Closed at the end of the stream."""
        chunk = self.sock.recv(65536)
        if not chunk:
            raise Closed()
        self.buf += chunk

    def read_response(self, head=False):
        while b"\r\n\r\n" not in self.buf:
            self.fill()
        head_bytes, self.buf = self.buf.split(b"\r\n\r\n", 1)
        lines = head_bytes.decode("latin-1").split("\r\n")
        parts = lines[0].split(" ", 2)
        check(len(parts) >= 2 and parts[0].startswith("HTTP/1."), f"status line {lines[0]!r}")
        status = int(parts[1])
        headers = {}
        for h in lines[1:]:
            name, _, value = h.partition(":")
            headers[name.strip().lower()] = value.strip()
        if head or status in (204, 304) or 100 <= status < 200:
            return Response(status, headers, b"")
        if "content-length" in headers:
            n = int(headers["content-length"])
            while len(self.buf) < n:
                self.fill()
            body, self.buf = self.buf[:n], self.buf[n:]
            return Response(status, headers, body)
        check("chunked" not in headers.get("transfer-encoding", ""), "unexpected chunked answer")
        try:  # the body runs to the end of the connection
            while True:
                self.fill()
        except Closed:
            body, self.buf = self.buf, b""
        return Response(status, headers, body)


def check_document(resp):
    """Fails unless `resp` is a 200 carrying a whole status document; returns the document."""
    check(resp.status == 200, f"status {resp.status}, body {resp.body[:200]!r}")
    check(resp.headers.get("content-type") == DOC_CONTENT_TYPE,
          f"content-type {resp.headers.get('content-type')!r}")
    try:
        doc = json.loads(resp.body)
    except ValueError:
        raise Failure(f"document is not JSON: {resp.body[:300]!r}")
    check(list(doc.keys()) == DOC_KEYS, f"document keys {list(doc.keys())}")
    return doc


def timed_get(timeout=10):
    """A GET / on a fresh connection; returns (seconds taken, response)."""
    t0 = time.monotonic()
    c = Conn(timeout=timeout)
    try:
        resp = c.request()
    finally:
        c.close()
    return time.monotonic() - t0, resp


def fetch(path="/", host="127.0.0.1", timeout=10):
    """GET through Python's own HTTP client; returns (status, body text, content type)."""
    opener = urllib.request.build_opener(urllib.request.ProxyHandler({}))  # never via a proxy
    try:
        with opener.open(f"http://{host}:{PORT}{path}", timeout=timeout) as r:
            return r.status, r.read().decode("utf-8"), r.headers.get("Content-Type")
    except urllib.error.HTTPError as e:
        return e.code, e.read().decode("utf-8"), e.headers.get("Content-Type")


def document(host="127.0.0.1"):
    """The status document of a GET / through Python's own HTTP client."""
    status, body, _ = fetch("/", host)
    check(status == 200, f"GET / answered {status}: {body}")
    return json.loads(body)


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


# --- host trees of a chosen size ---------------------------------------------------------------

_TREE_STAT = """cpu  4705 356 584 3699 23 23 0 0 0 0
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
_TREE_MEMINFO = ["MemTotal:       16314340 kB", "MemFree:         9012340 kB",
                 "MemAvailable:   12113300 kB", "Buffers:          204300 kB",
                 "Cached:          3012340 kB"]
_TREE_NETDEV_HEAD = (
    "Inter-|   Receive                                                |  Transmit\n"
    " face |bytes    packets errs drop fifo frame compressed multicast|bytes    packets "
    "errs drop fifo colls carrier compressed\n")
TREE_SHAPES = ("meminfo", "meminfo_repeated", "netdev", "netdev_repeated", "mountinfo",
               "mountinfo_repeated")


def write_host_tree(root, shape, size):
    """Writes proc/ and sys/ under `root` for HOST_PROC and HOST_SYS, where the file `shape`
    names has `size` entries and every other file is small and fixed: "meminfo" (keys "KeyN:
    value kB" after the usual first five), "netdev" (interfaces ethN, 16 counters each, and each
    one's sysfs statistics/rx_nohandler), "mountinfo" (PID 1's table: "/" and ext4 mounts /mN),
    and each "_repeated", whose second entry repeats its first (one entry more). Returns the
    number of distinct entries."""
    repeated = shape.endswith("_repeated")
    meminfo = _TREE_MEMINFO[:size] if shape.startswith("meminfo") else list(_TREE_MEMINFO)
    if shape.startswith("meminfo"):
        meminfo += [f"Key{i:07d}:  {i * 4} kB" for i in range(size - len(meminfo))]
        if repeated and meminfo:
            meminfo.insert(1, meminfo[0])
    names = [f"eth{i}" for i in range(size if shape.startswith("netdev") else 1)]
    if repeated and shape.startswith("netdev") and names:
        names.insert(1, names[0])
    mounts = ["22 1 8:1 / / rw,relatime shared:1 - ext4 /dev/sda1 rw"]
    if shape.startswith("mountinfo"):
        mounts += [f"{23 + i} 22 8:1 / /m{i} rw,relatime - ext4 /dev/sda1 rw"
                   for i in range(size - 1)]
        if repeated:
            mounts.insert(1, mounts[0])
    counters = " ".join(str(1000 + c) for c in range(16))
    files = {
        "stat": _TREE_STAT,
        "loadavg": "0.21 0.34 0.40 1/300 4242\n",
        "diskstats": "   8       0 sda 100 0 2000 30 50 0 800 20 0 40 50 0 0 0 0 0 0\n",
        "self/mountinfo": "22 1 8:1 / / rw,relatime shared:1 - ext4 /dev/sda1 rw\n",
        "1/mountinfo": "".join(line + "\n" for line in mounts),
        "meminfo": "".join(line + "\n" for line in meminfo),
        "net/dev": _TREE_NETDEV_HEAD + "".join(f"{n:>6}: {counters}\n" for n in names),
    }
    for name, text in files.items():
        path = os.path.join(root, "proc", name)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "w") as f:
            f.write(text)
    os.makedirs(os.path.join(root, "sys"), exist_ok=True)
    if shape.startswith("netdev"):
        for n in dict.fromkeys(names):
            stats = os.path.join(root, "sys", "class", "net", n, "statistics")
            os.makedirs(stats)
            with open(os.path.join(stats, "rx_nohandler"), "w") as f:
                f.write("7\n")
    return size


# --- the host's figures, from other sources than the service's files --------------------------

def host_memory_total():
    """Physical memory in bytes from sysinfo(2) (through sysconf), not from meminfo: MemTotal,
    exactly, whatever a bind mount shows at /proc/meminfo."""
    return os.sysconf("SC_PHYS_PAGES") * os.sysconf("SC_PAGE_SIZE")


def host_net_totals():
    """(sent, received) bytes over every interface of this network namespace, as netlink gives
    them (`ip -s link`), not from /proc/net/dev."""
    links = json.loads(command(["ip", "-j", "-s", "link", "show"], timeout=30))
    return (sum(l["stats64"]["tx"]["bytes"] for l in links),
            sum(l["stats64"]["rx"]["bytes"] for l in links))


def host_interfaces():
    """The names of this network namespace's interfaces, as netlink lists them."""
    return {l["ifname"] for l in json.loads(command(["ip", "-j", "link", "show"], timeout=30))}


class _Sysinfo(ctypes.Structure):
    # The leading members of struct sysinfo; the rest of it lands in the padding.
    _fields_ = [("uptime", ctypes.c_long), ("loads", ctypes.c_ulong * 3),
                ("rest", ctypes.c_char * 256)]


def host_loads():
    """The 1-, 5- and 15-minute load averages from sysinfo(2), not from loadavg."""
    info = _Sysinfo()
    if _libc.sysinfo(ctypes.byref(info)) != 0:
        fail(f"sysinfo: {os.strerror(ctypes.get_errno())}")
    return [v / 65536 for v in info.loads]


def uptime_seconds():
    with open("/proc/uptime") as f:
        return float(f.read().split()[0])
