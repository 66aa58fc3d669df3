"""Hostile TLS clients against the real binary with --web.config.file: a thousand half-open
handshakes, slow handshakes fed a byte at a time, garbage instead of a ClientHello, renegotiation
attempts and a flood of wrong passwords. Meanwhile a client with the right credentials is served
promptly, memory stays bounded, stalled handshakes are ended by the handshake time-out, the flood
is turned away with 503 beyond the hashing pool, and memory comes back afterwards."""

import os
import shutil
import socket
import ssl
import subprocess
import sys
import tempfile
import threading
import time
import base64
import http.client

import hostpulse_harness as r
import hostpulse_tls as hp_tls

HALF_OPEN = 1000
SLOW = 20
GARBAGE = 50
FLOOD = 40
HANDSHAKE_TIMEOUT = 10  # the service's kTlsHandshakeTimeout
# The read buffer budget is 64 MiB; the sanitizers' shadow memory and redzones grow each byte,
# ThreadSanitizer's some ten times over.
RSS_BOUND_MIB = {"none": 80, "address": 200, "thread": 1024}.get(r.SANITIZER, 80)
# The sanitizers' allocators keep what was freed for themselves; the release binary gives it back.
# ThreadSanitizer's gives back nothing, so there is nothing to see coming back.
COME_BACK_MIB = {"none": 16, "address": 192, "thread": None}.get(r.SANITIZER, 16)


def client_hello(ca):
    """The bytes of a real ClientHello, taken from Python's TLS client over a socket pair."""
    a, b = socket.socketpair()
    ctx = ssl.create_default_context(cafile=ca)
    tls = ctx.wrap_socket(a, server_hostname="localhost", do_handshake_on_connect=False)
    tls.setblocking(False)
    try:
        tls.do_handshake()
    except ssl.SSLWantReadError:
        pass
    hello = b.recv(65536)
    a.close()
    b.close()
    return hello


def good_request(ctx, auth, timeout=10):
    """Seconds a fresh TLS connection with the right credentials takes to get its 200."""
    t0 = time.monotonic()
    c = http.client.HTTPSConnection("127.0.0.1", r.PORT, context=ctx, timeout=timeout)
    try:
        c.request("GET", "/", headers={"Authorization": auth})
        resp = c.getresponse()
        body = resp.read()
        r.check(resp.status == 200, f"status {resp.status}: {body[:200]!r}")
    finally:
        c.close()
    return time.monotonic() - t0


def main(binary):
    if not shutil.which("openssl"):
        r.skip("openssl is not installed")
    r.raise_nofile(HALF_OPEN + SLOW + GARBAGE + FLOOD + 200)
    d = tempfile.mkdtemp(prefix="hp-tls-hostile-")
    held = []
    try:
        ca = hp_tls.make_ca(d, "ca")
        server = hp_tls.make_leaf(d, "server", ca)
        # Cost 12: a quarter of a second or so per bcrypt, so the flood below fills the pool.
        conf = hp_tls.write_config(f"{d}/web.yml",
                                   tls={"cert_file": server[0], "key_file": server[1]},
                                   users={"alice": hp_tls.bcrypt_hash("right", cost=12)})
        svc = r.Service(binary, args=["--web.config.file", conf],
                        bounded_quarantine=True)
        ctx = ssl.create_default_context(cafile=ca[0])
        auth = "Basic " + base64.b64encode(b"alice:right").decode()
        good_request(ctx, auth, timeout=30)  # pays bcrypt once; cached from here on
        idle = svc.rss_kib()
        hello = client_hello(ca[0])
        r.log(f"idle RSS {idle} KiB; ClientHello of {len(hello)} bytes")

        # A thousand handshakes that stop half-way through the ClientHello.
        for _ in range(HALF_OPEN):
            s = socket.create_connection(("127.0.0.1", r.PORT), timeout=30)
            s.sendall(hello[:len(hello) // 2])
            held.append(s)
        # Garbage where the ClientHello should be.
        for i in range(GARBAGE):
            s = socket.create_connection(("127.0.0.1", r.PORT), timeout=30)
            s.sendall(os.urandom(64 + i))
            held.append(s)
        # Slow handshakes: a byte every tenth of a second.
        stop = threading.Event()

        def slow():
            s = socket.create_connection(("127.0.0.1", r.PORT), timeout=30)
            held.append(s)
            for byte in hello:
                if stop.wait(0.1):
                    return
                try:
                    s.send(bytes([byte]))
                except OSError:
                    return
        slow_threads = [threading.Thread(target=slow, daemon=True) for _ in range(SLOW)]
        for t in slow_threads:
            t.start()

        # Renegotiation, which the service refuses; the connection may end, the service not.
        reneg = subprocess.run(["openssl", "s_client", "-connect", f"127.0.0.1:{r.PORT}",
                                "-tls1_2", "-CAfile", ca[0]], input=b"R\n", capture_output=True,
                               timeout=30)
        r.log(f"renegotiation attempt: s_client exit {reneg.returncode}")

        # A flood of wrong passwords: at most the pool's share is hashed, the rest turned away.
        statuses = []

        def wrong(i):
            c = http.client.HTTPSConnection("127.0.0.1", r.PORT, context=ctx, timeout=60)
            try:
                c.request("GET", "/", headers={
                    "Authorization": "Basic " + base64.b64encode(f"alice:w{i}".encode()).decode()})
                statuses.append(c.getresponse().status)
            except OSError as e:
                statuses.append(str(e))
            finally:
                c.close()
        flood = [threading.Thread(target=wrong, args=(i,), daemon=True) for i in range(FLOOD)]
        for t in flood:
            t.start()

        # Meanwhile the right credentials are served promptly, their verification remembered.
        worst = max(good_request(ctx, auth) for _ in range(10))
        peak = svc.rss_kib()
        for t in flood:
            t.join(timeout=60)
        r.log(f"flood of wrong passwords: {statuses.count(401)} x 401, "
              f"{statuses.count(503)} x 503, others {[s for s in statuses if s not in (401, 503)]}")
        r.check(set(statuses) <= {401, 503} and statuses.count(503) > 0,
                f"flood answers {statuses}")
        r.log(f"right credentials during all that: slowest of 10 took {worst:.2f} s; "
              f"RSS {peak} KiB (idle {idle})")
        r.check(worst < 5, f"a good client waited {worst:.2f} s")
        r.check(peak - idle < RSS_BOUND_MIB * 1024,
                f"RSS grew by {(peak - idle) // 1024} MiB, bound {RSS_BOUND_MIB} MiB")
        r.check(svc.alive(), "the service ended")

        # Stalled handshakes end with the handshake time-out; the slow ones are cut too.
        stop.set()
        t0 = time.monotonic()
        closed = 0
        for s in held[:50]:
            s.settimeout(max(1, HANDSHAKE_TIMEOUT + 10 - (time.monotonic() - t0)))
            try:
                if s.recv(1) == b"":
                    closed += 1
            except (ConnectionResetError, TimeoutError, socket.timeout):
                pass
        r.check(closed >= 45, f"{closed} of 50 stalled handshakes closed by the service")
        r.log(f"stalled handshakes closed by the service within {time.monotonic() - t0:.1f} s")
        for s in held:
            s.close()
        held.clear()
        if COME_BACK_MIB is not None:
            deadline = time.monotonic() + 20
            while svc.rss_kib() - idle > COME_BACK_MIB * 1024 and time.monotonic() < deadline:
                time.sleep(0.5)
            after = svc.rss_kib()
            r.log(f"RSS after: {after} KiB (idle {idle})")
            r.check(after - idle <= COME_BACK_MIB * 1024,
                    f"RSS stayed {(after - idle) // 1024} MiB above idle")
        good_request(ctx, auth)

        # Alone, a stalled handshake and a connection that sends nothing end at the time-out.
        t0 = time.monotonic()
        lone = [socket.create_connection(("127.0.0.1", r.PORT), timeout=HANDSHAKE_TIMEOUT + 10)
                for _ in range(2)]
        lone[0].sendall(hello[:100])
        for s in lone:
            r.check(s.recv(1) == b"", "a stalled handshake got bytes")
            s.close()
        took = time.monotonic() - t0
        r.check(HANDSHAKE_TIMEOUT - 1 <= took <= HANDSHAKE_TIMEOUT + 5,
                f"stalled handshakes ended after {took:.1f} s")
        r.log(f"a lone stalled handshake ended after {took:.1f} s")
        out = svc.text()
        r.check("right" not in out and base64.b64encode(b"alice:right").decode() not in out,
                "credentials in the output")
    finally:
        for s in held:
            s.close()
        shutil.rmtree(d, ignore_errors=True)


if __name__ == "__main__":
    r.run(main, 180)
