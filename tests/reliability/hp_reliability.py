"""Shared pieces of the reliability tests.

Each test runs the real binary on port 1323 inside a network namespace of its own, so tests never
collide with each other or with anything else on the machine, reads the service's standard output
line by line as it is written, and talks to it with a small blocking HTTP/1.1 client. Every wait is
bounded: sockets carry time-outs and the whole script is ended by an alarm.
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

PORT = 1323
SKIP = 77  # ctest's SKIP_RETURN_CODE

DOC_KEYS = ["cpu", "mem", "swap", "disk", "uptime", "loads", "tcpCount", "udpCount", "netIO",
            "netTraffic"]
ACCESS_KEYS = ["time", "id", "remote_ip", "host", "method", "uri", "user_agent", "status", "error",
               "latency", "latency_human", "bytes_in", "bytes_out"]
LISTENING = "http server started on"
ACCEPT_RETRY = re.compile(r"^hostpulse: http: Accept error: (.+); retrying in (\d+ms|1s)\n$")

_libc = ctypes.CDLL(None, use_errno=True)
_services = []


class Failure(Exception):
    pass


def check(cond, message):
    if not cond:
        raise Failure(message)


def log(message):
    print(message, flush=True)


def skip(message):
    log(f"SKIP: {message}")
    sys.exit(SKIP)


def _bring_loopback_up():
    # SIOCGIFFLAGS / SIOCSIFFLAGS on "lo"; a fresh namespace starts with it down.
    ifreq = struct.pack("16sh22x", b"lo", 0)
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
        flags = struct.unpack("16sh22x", fcntl.ioctl(s, 0x8913, ifreq))[1]
        fcntl.ioctl(s, 0x8914, struct.pack("16sh22x", b"lo", flags | 0x1))


def isolate():
    """Moves this process (and the service it will start) into a network namespace of its own."""
    clone_newnet, clone_newuser = 0x40000000, 0x10000000
    if _libc.unshare(clone_newnet) != 0:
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


def run(main, time_limit):
    """Runs `main(binary)` isolated and bounded by `time_limit` seconds; exit status 0 on success."""
    if len(sys.argv) < 2:
        print(f"usage: {sys.argv[0]} path/to/hostpulse [options]", file=sys.stderr)
        sys.exit(2)
    binary = sys.argv[1]

    def on_alarm(signum, frame):
        log(f"FAIL: still running after {time_limit} s")
        _stop_all()
        os._exit(1)

    signal.signal(signal.SIGALRM, on_alarm)
    signal.alarm(time_limit)
    isolate()
    status = 0
    try:
        main(binary)
        log("PASS")
    except Failure as e:
        log(f"FAIL: {e}")
        status = 1
    finally:
        _stop_all()
    sys.exit(status)


def _stop_all():
    for s in _services:
        s.stop()


SANITIZER = os.environ.get("HP_SANITIZER", "none")  # "address" or "thread" when built in


def env_int(name, default):
    value = os.environ.get(name, "")
    return int(value) if value else default


class Service:
    """The binary under test with its standard output captured line by line."""

    def __init__(self, binary, env=None, nofile=None, bounded_quarantine=False, args=(),
                 listening=LISTENING):
        environ = dict(os.environ)
        environ.pop("HOST_PROC", None)
        environ.update(env or {})
        if bounded_quarantine:
            # An ASan build keeps freed blocks in a quarantine of up to 256 MiB, which looks like
            # growth; bounding it lets RSS show the service's own memory. Ignored by other builds.
            opts = environ.get("ASAN_OPTIONS", "")
            environ["ASAN_OPTIONS"] = (opts + ":" if opts else "") + \
                "quarantine_size_mb=8:thread_local_quarantine_size_kb=256"

        def prepare_child():
            _libc.prctl(1, signal.SIGKILL)  # PR_SET_PDEATHSIG: never outlive the test
            if nofile is not None:
                resource.setrlimit(resource.RLIMIT_NOFILE, (nofile, nofile))

        self.lines = []  # raw bytes, each with its line feed (the last may lack one at EOF)
        self._cond = threading.Condition()
        self._eof = False
        self.proc = subprocess.Popen([binary, *args], stdin=subprocess.DEVNULL,
                                     stdout=subprocess.PIPE, env=environ,
                                     preexec_fn=prepare_child)
        self.pid = self.proc.pid
        self._reader = threading.Thread(target=self._read, daemon=True)
        self._reader.start()
        _services.append(self)
        line = self.wait_line(lambda l: listening.encode() in l, timeout=20)
        check(line is not None, f"no listening line; output so far: {self.text()[-2000:]!r}")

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
        with open(f"/proc/{self.pid}/status") as f:
            for line in f:
                if line.startswith("VmRSS:"):
                    return int(line.split()[1])
        raise Failure("no VmRSS")

    def cpu_ticks(self):
        with open(f"/proc/{self.pid}/stat") as f:
            fields = f.read().rsplit(")", 1)[1].split()
        return int(fields[11]) + int(fields[12])  # utime + stime

    def stop(self):
        """Kills the process and waits until all of its output has been read."""
        if self.proc.poll() is None:
            self.proc.kill()
        self.proc.wait(timeout=10)
        self._reader.join(timeout=10)


def output_after_listening(lines):
    """The lines after the listening line; fails when a banner or listening line is missing."""
    for i, l in enumerate(lines):
        if LISTENING.encode() in l or b"https server started on" in l:
            return lines[i + 1:]
    raise Failure("no listening line")


def access_lines(lines):
    """Parses every line after the listening line as an access line or a logger record."""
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


class Closed(Exception):
    pass


class Response:
    def __init__(self, status, headers, body):
        self.status, self.headers, self.body = status, headers, body


class Conn:
    """One keep-alive client connection to the service on loopback."""

    def __init__(self, timeout=10, host="127.0.0.1"):
        self.sock = socket.create_connection((host, PORT), timeout=timeout)
        self.sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        self.buf = b""

    def close(self):
        self.sock.close()

    def send(self, data):
        self.sock.sendall(data)

    def request(self, method="GET", target="/", headers=(), body=b""):
        self.send(request_bytes(method, target, headers, body))
        return self.read_response(head=(method == "HEAD"))

    def _fill(self):
        chunk = self.sock.recv(65536)
        if not chunk:
            raise Closed()
        self.buf += chunk

    def read_response(self, head=False):
        while b"\r\n\r\n" not in self.buf:
            self._fill()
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
                self._fill()
            body, self.buf = self.buf[:n], self.buf[n:]
            return Response(status, headers, body)
        check("chunked" not in headers.get("transfer-encoding", ""), "unexpected chunked answer")
        try:  # the body runs to the end of the connection
            while True:
                self._fill()
        except Closed:
            body, self.buf = self.buf, b""
        return Response(status, headers, body)


def request_bytes(method="GET", target="/", headers=(), body=b""):
    out = [f"{method} {target} HTTP/1.1", f"Host: 127.0.0.1:{PORT}"]
    out += [f"{k}: {v}" for k, v in headers]
    if body:
        out.append(f"Content-Length: {len(body)}")
    return ("\r\n".join(out) + "\r\n\r\n").encode("latin-1") + body


def check_document(resp):
    """Fails unless `resp` is a 200 carrying a whole status document."""
    check(resp.status == 200, f"status {resp.status}, body {resp.body[:200]!r}")
    check(resp.headers.get("content-type") == "text/plain; charset=UTF-8",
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
