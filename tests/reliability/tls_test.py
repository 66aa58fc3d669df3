"""hostpulse with --web.config.file, the real binary in a network namespace of its own, asked
with curl and openssl s_client: refused configurations (exit 2, one line on stderr, nothing on
stdout, nothing listening), the versions offered, the certificate served and served again after
its files change, basic authentication's answers as a table, a socket passed by systemd served
alike, the five client_auth_types against three clients, plain HTTP sent to the TLS port, and no
password or Authorization header in any output. Certificates are made here, at run time."""

import os
import re
import shutil
import socket
import subprocess
import sys
import tempfile
import time

import hostpulse_harness as r
import hostpulse_tls as hp_tls

URL = f"https://127.0.0.1:{r.PORT}"


def curl(path="/", user=None, cert=None, cacert=None, extra=()):
    """(status, headers text, body) from curl over TLS; status 0 when no answer came."""
    cmd = ["curl", "--noproxy", "*", "-s", "-D", "-", "--max-time", "10", "--cacert", cacert]
    if user is not None:
        cmd += ["-u", user]
    if cert is not None:
        cmd += ["--cert", cert[0], "--key", cert[1]]
    out = subprocess.run([*cmd, *extra, URL + path], capture_output=True)
    text = out.stdout.decode("utf-8", "replace")
    head, _, body = text.partition("\r\n\r\n")
    m = re.match(r"HTTP/1\.1 (\d{3})", head)
    return (int(m.group(1)) if m else 0), head, body


def s_client(*args):
    """openssl s_client's output for one handshake (and an empty request)."""
    out = subprocess.run(["openssl", "s_client", "-connect", f"127.0.0.1:{r.PORT}",
                          "-servername", "localhost", *args],
                         input=b"", capture_output=True, timeout=20)
    return out.returncode, out.stdout.decode("utf-8", "replace")


def refused_configs(binary, d, pki):
    server, ca = pki["server"], pki["ca"]
    other_key = hp_tls.make_key(d, "other")
    ok = {"cert_file": server[0], "key_file": server[1]}
    cases = [
        ("missing file", None, f"{d}/absent.yml: open: no such file or directory"),
        ("unknown key", {"cert_file": server[0], "key_file": server[1], "cert": "x"},
         "unknown key \"cert\""),
        ("key_file missing", {"cert_file": server[0]}, "key_file is missing"),
        ("key_file absent", {"cert_file": server[0], "key_file": f"{d}/absent.key"},
         "open: no such file or directory"),
        ("key_file unreadable", {"cert_file": server[0], "key_file": d}, "not a regular file"),
        ("key does not match", {"cert_file": server[0], "key_file": other_key},
         "does not match cert_file"),
        ("client CA missing", {**ok, "client_auth_type": "RequireAndVerifyClientCert"},
         "client_ca_file is missing"),
        ("unknown client_auth_type", {**ok, "client_auth_type": "Sometimes"},
         "unknown client_auth_type"),
        ("bad hash", "users", "the password of \"alice\" is not a bcrypt hash"),
    ]
    for name, tls, want in cases:
        path = f"{d}/absent.yml"
        if tls == "users":
            path = hp_tls.write_config(f"{d}/bad.yml", users={"alice": "plain-password"})
        elif tls is not None:
            path = hp_tls.write_config(f"{d}/bad.yml", tls=tls)
        p = subprocess.run([binary, "--web.config.file", path], capture_output=True, timeout=30)
        err = p.stderr.decode("utf-8", "replace")
        r.check(p.returncode == 2, f"{name}: exit {p.returncode}, stderr {err!r}")
        r.check(err.count("\n") == 1 and err.startswith("hostpulse: --web.config.file ") and
                want in err, f"{name}: stderr {err!r}, want one line with {want!r}")
        r.check(p.stdout == b"", f"{name}: stdout {p.stdout[:200]!r} (nothing may be printed)")
        r.check("plain-password" not in err, f"{name}: the hash's text in the error")
        r.log(f"refused, {name}: {err.strip()}")
    # Nothing listens after all those.
    with socket.socket() as s:
        r.check(s.connect_ex(("127.0.0.1", r.PORT)) != 0, "something listens after refusals")


def versions_and_certificate(pki):
    for flag, works in (("-tls1", False), ("-tls1_1", False), ("-tls1_2", True),
                        ("-tls1_3", True)):
        rc, out = s_client(flag, "-CAfile", pki["ca"][0])
        proto = re.search(r"New, (TLSv[\d.]+)", out) or re.search(r"Protocol\s*:\s*(\S+)", out)
        got = rc == 0 and "Cipher is (NONE)" not in out
        r.check(got == works, f"{flag}: handshake {'done' if got else 'refused'}:\n{out[-800:]}")
        r.log(f"{flag}: {'served' if got else 'refused'} ({proto.group(1) if proto else '-'})")
    rc, out = s_client("-CAfile", pki["ca"][0], "-verify_return_error")
    r.check(rc == 0 and "subject=CN = server" in out and "Verify return code: 0 (ok)" in out,
            f"served certificate:\n{out[-1200:]}")
    r.check("ALPN protocol: http/1.1" in s_client("-alpn", "h2,http/1.1", "-CAfile",
                                                  pki["ca"][0])[1], "ALPN http/1.1")


def basic_auth_table(pki, svc):
    ca = pki["ca"][0]
    cases = [  # (user:password or None, path, status)
        (None, "/", 401),
        ("alice:right", "/", 200),
        ("alice:right", "/metrics", 200),
        ("alice:wrong", "/", 401),
        ("alice:", "/", 401),
        ("mallory:right", "/", 401),  # unknown user, a password someone has
        ("bob:bobs", "/", 200),  # a $2y$ hash
        ("carol:carols", "/", 200),  # a $2a$ hash
        ("alice:right", "/missing", 404),  # routed only once the credentials verify
        ("alice:wrong", "/missing", 401),
    ]
    for user, path, want in cases:
        status, head, body = curl(path, user=user, cacert=ca)
        r.check(status == want, f"{user} {path}: {status}, want {want}\n{head}")
        if want == 401:
            r.check('WWW-Authenticate: Basic realm="hostpulse"' in head,
                    f"{user}: no realm header:\n{head}")
            r.check(body == '{"message":"Unauthorized"}\n', f"401 body {body!r}")
        if want == 200 and path == "/":
            r.check_document(r.Response(200, {"content-type": "text/plain; charset=UTF-8"},
                                        body.encode()))
        r.log(f"{user or '(no credentials)'} {path}: {status}")
    # Each access line is written once its answer has left, so curl may be done before it.
    r.check(svc.wait_count(b'"method":', len(cases), 10) >= len(cases),
            f"fewer access lines than the {len(cases)} requests")
    out = svc.text()
    for secret in ("right", "wrong", "bobs", "carols", "YWxpY2U6cmlnaHQ=", "Authorization"):
        r.check(secret not in out, f"{secret!r} appears in the service's output")
    # The server error log's lines (refused handshakes above) are the only ones not JSON.
    entries = r.access_lines([l for l in svc.snapshot() if not l.startswith(b"hostpulse: ")])
    r.check(all(e["status"] != 401 or e["error"] == "code=401, message=Unauthorized"
                for e in entries), "401 access lines carry the chain error")


def plain_http_to_tls():
    with socket.create_connection(("127.0.0.1", r.PORT), timeout=10) as s:
        s.sendall(b"GET / HTTP/1.1\r\nHost: x\r\n\r\n")
        data = b""
        while True:
            chunk = s.recv(4096)
            if not chunk:
                break
            data += chunk
    r.check(data.startswith(b"HTTP/1.1 400 Bad Request\r\n") and b"https URL" in data,
            f"plain HTTP answered {data[:300]!r}")
    r.log("plain HTTP on the TLS port: 400 and closed")


def reload_certificate(d, pki, svc):
    # A new key and certificate, each renamed over the old file as tools that renew them do.
    key = hp_tls.make_key(d, "renewed-tmp")
    cert, _ = hp_tls.make_leaf(d, "renewed", pki["ca"], key=key)
    os.rename(cert, pki["server"][0])
    os.rename(key, pki["server"][1])
    deadline = time.monotonic() + 15
    while True:
        rc, out = s_client("-CAfile", pki["ca"][0])
        if "subject=CN = renewed" in out:
            break
        r.check(time.monotonic() < deadline, f"still serving the old certificate:\n{out[-600:]}")
        time.sleep(0.3)
    r.check(svc.wait_line(lambda l: b"tls: certificate and key read again" in l, 5) is not None,
            "no line saying the certificate was read again")
    status, _, _ = curl("/", user="alice:right", cacert=pki["ca"][0])
    r.check(status == 200, f"after the reload: {status}")
    r.log("renewed certificate served without a restart")


def client_auth_modes(binary, d, pki):
    clients = {"none": None, "good": pki["client"], "foreign": pki["foreign"]}
    want = {  # client_auth_type -> clients served
        "NoClientCert": {"none", "good", "foreign"},
        "RequestClientCert": {"none", "good", "foreign"},
        "RequireAnyClientCert": {"good", "foreign"},
        "VerifyClientCertIfGiven": {"none", "good"},
        "RequireAndVerifyClientCert": {"good"},
    }
    for mode, served in want.items():
        tls = {"cert_file": pki["server"][0], "key_file": pki["server"][1],
               "client_auth_type": mode}
        if mode in ("VerifyClientCertIfGiven", "RequireAndVerifyClientCert"):
            tls["client_ca_file"] = pki["ca"][0]
        conf = hp_tls.write_config(f"{d}/{mode}.yml", tls=tls)
        svc = r.Service(binary, args=["--web.config.file", conf])
        try:
            for name, cert in clients.items():
                status, _, _ = curl("/", cert=cert, cacert=pki["ca"][0])
                got = status == 200
                r.check(got == (name in served),
                        f"{mode}, client {name}: {'served' if got else 'refused'}")
            r.check(svc.alive(), f"{mode}: the service ended")
        finally:
            svc.stop()
        r.log(f"{mode}: serves {sorted(served)}")


def socket_activated(binary, conf, pki):
    """A socket passed by systemd speaks TLS too, and asks for the password as any listener."""
    if not shutil.which("systemd-socket-activate"):
        r.log("systemd-socket-activate is missing: the passed socket is not tried")
        return
    svc = r.Service(binary, args=["--web.config.file", conf],
                    wrapper=["systemd-socket-activate", "-l", f"127.0.0.1:{r.PORT}"],
                    ready="port")
    try:
        status, _, body = curl("/", user="alice:right", cacert=pki["ca"][0])
        r.check(status == 200 and body.startswith('{"cpu":'),
                f"over the passed socket: {status} {body[:200]!r}")
        status, head, _ = curl("/", user="alice:wrong", cacert=pki["ca"][0])
        r.check(status == 401 and 'WWW-Authenticate: Basic realm="hostpulse"' in head,
                f"a wrong password over the passed socket: {status}")
        plain_http_to_tls()
    finally:
        svc.stop()
    r.log("socket passed by systemd: TLS and basic authentication as on a socket of its own")


def main(binary):
    for tool in ("curl", "openssl"):
        if not shutil.which(tool):
            r.skip(f"{tool} is not installed")
    d = tempfile.mkdtemp(prefix="hp-tls-")
    try:
        ca = hp_tls.make_ca(d, "ca")
        foreign_ca = hp_tls.make_ca(d, "foreign-ca")
        pki = {"ca": ca, "server": hp_tls.make_leaf(d, "server", ca),
               "client": hp_tls.make_leaf(d, "client", ca, usage="clientAuth"),
               "foreign": hp_tls.make_leaf(d, "foreign", foreign_ca, usage="clientAuth")}
        refused_configs(binary, d, pki)

        users = {"alice": hp_tls.bcrypt_hash("right"),
                 "bob": hp_tls.bcrypt_hash("bobs", prefix="$2y$"),
                 "carol": hp_tls.bcrypt_hash("carols", prefix="$2a$")}
        conf = hp_tls.write_config(f"{d}/web.yml", tls={"cert_file": "server.pem",
                                                         "key_file": "server.key"}, users=users)
        svc = r.Service(binary, args=["--web.config.file", conf])
        versions_and_certificate(pki)
        basic_auth_table(pki, svc)
        plain_http_to_tls()
        reload_certificate(d, pki, svc)
        r.check(svc.alive(), "the service ended")
        svc.stop()
        socket_activated(binary, conf, pki)
        client_auth_modes(binary, d, pki)
    finally:
        shutil.rmtree(d, ignore_errors=True)


if __name__ == "__main__":
    r.run(main, 150)
