"""Certificates, keys and bcrypt hashes made at test time, for the tests that run hostpulse with
--web.config.file. Nothing of this is ever committed: every run makes its own with openssl."""

import crypt
import os
import subprocess
import warnings


def _openssl(*args, cwd):
    r = subprocess.run(["openssl", *args], cwd=cwd, capture_output=True, text=True)
    if r.returncode != 0:
        raise RuntimeError(f"openssl {' '.join(args)}: {r.stderr.strip()}")


def make_key(directory, name):
    _openssl("genpkey", "-algorithm", "EC", "-pkeyopt", "ec_paramgen_curve:P-256",
             "-out", f"{name}.key", cwd=directory)
    return os.path.join(directory, f"{name}.key")


def make_ca(directory, name):
    """A self-signed CA: returns (cert path, key path)."""
    key = make_key(directory, name)
    _openssl("req", "-x509", "-new", "-key", key, "-out", f"{name}.pem", "-days", "2",
             "-subj", f"/CN={name}", "-addext", "basicConstraints=critical,CA:TRUE",
             "-addext", "keyUsage=critical,keyCertSign,cRLSign", cwd=directory)
    return os.path.join(directory, f"{name}.pem"), key


def make_leaf(directory, name, ca, usage="serverAuth", key=None,
              sans="IP:127.0.0.1,DNS:localhost"):
    """A certificate with CN `name` for `sans` (127.0.0.1 and localhost), signed by `ca` (cert,
    key). Returns (cert path, key path)."""
    key = key or make_key(directory, name)
    ext = os.path.join(directory, f"{name}.ext")
    with open(ext, "w") as f:
        f.write(f"basicConstraints=CA:FALSE\nextendedKeyUsage={usage}\n"
                f"subjectAltName={sans}\n")
    _openssl("req", "-new", "-key", key, "-out", f"{name}.csr", "-subj", f"/CN={name}",
             cwd=directory)
    _openssl("x509", "-req", "-in", f"{name}.csr", "-CA", ca[0], "-CAkey", ca[1],
             "-CAcreateserial", "-out", f"{name}.pem", "-days", "2", "-extfile", ext,
             cwd=directory)
    return os.path.join(directory, f"{name}.pem"), key


def bcrypt_hash(password, cost=4, prefix="$2b$"):
    """A bcrypt hash of `password` from the system's crypt, with `prefix` ($2a$, $2b$, $2y$:
    the same digest for passwords without bytes above 0x7f)."""
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", DeprecationWarning)
        h = crypt.crypt(password, crypt.mksalt(crypt.METHOD_BLOWFISH, rounds=1 << cost))
    return prefix + h[4:]


def write_config(path, tls=None, users=None, extra=""):
    """A web configuration: `tls` a dict of tls_server_config keys, `users` name -> hash."""
    lines = []
    if tls:
        lines.append("tls_server_config:")
        lines += [f"  {k}: {v}" for k, v in tls.items()]
    if users:
        lines.append("basic_auth_users:")
        lines += [f"  {name}: '{h}'" for name, h in users.items()]
    with open(path, "w") as f:
        f.write("\n".join(lines) + "\n" + extra)
    return path
