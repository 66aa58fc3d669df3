"""cmake --install lays out the binary, the units, the man page and the documents; the installed
service unit names the installed binary under every prefix, both units parse (systemd-analyze
verify), the service stays hardened (systemd-analyze security) and lets the descriptor limit rise.

Usage: install_test.py <build dir>"""

import os
import re
import shutil
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import hp_testlib as t  # noqa: E402

MAX_EXPOSURE = 2.0  # systemd-analyze's scale: 0 best, 10 worst; 1.1 when last measured

FILES = ["sbin/hostpulse", "lib/systemd/system/hostpulse.service",
         "lib/systemd/system/hostpulse.socket", "share/man/man8/hostpulse.8.gz",
         "share/doc/hostpulse/README.md", "share/doc/hostpulse/copyright",
         "share/doc/hostpulse/changelog.Debian.gz"]


def install(build, prefix, destdir=None):
    env = dict(os.environ)
    env.pop("DESTDIR", None)
    if destdir:
        env["DESTDIR"] = destdir
    r = subprocess.run(["cmake", "--install", build, "--prefix", prefix], env=env,
                       capture_output=True, text=True)
    if r.returncode != 0:
        t.fail(f"cmake --install --prefix {prefix} failed:\n{r.stdout}{r.stderr}")


def exec_start(unit_path):
    m = re.search(r"^ExecStart=(\S+)", open(unit_path).read(), re.M)
    return m.group(1) if m else None


def main():
    build = sys.argv[1]
    tmp = tempfile.mkdtemp(prefix="hp-install-")
    try:
        cases = [  # (prefix, DESTDIR): where files land is DESTDIR + prefix
            (f"{tmp}/opt/hostpulse", None),
            ("/usr", f"{tmp}/stage"),
        ]
        for prefix, destdir in cases:
            install(build, prefix, destdir)
            root = (destdir or "") + prefix
            for rel in FILES:
                if not os.path.isfile(f"{root}/{rel}"):
                    t.fail(f"prefix {prefix}, DESTDIR {destdir}: {rel} not installed")
            if not os.access(f"{root}/sbin/hostpulse", os.X_OK):
                t.fail(f"{root}/sbin/hostpulse is not executable")
            got = exec_start(f"{root}/lib/systemd/system/hostpulse.service")
            if got != f"{prefix}/sbin/hostpulse":
                t.fail(f"prefix {prefix}, DESTDIR {destdir}: ExecStart={got}")

        if not shutil.which("systemd-analyze"):
            t.skip("layout good; systemd-analyze is missing, so the unit was not checked")
        prefix = f"{tmp}/opt/hostpulse"
        unit = f"{prefix}/lib/systemd/system/hostpulse.service"
        # verify also looks up Documentation=man:hostpulse(8), so let man find the installed page.
        env = dict(os.environ, MANPATH=f"{prefix}/share/man:")
        socket = f"{prefix}/lib/systemd/system/hostpulse.socket"
        r = subprocess.run(["systemd-analyze", "verify", unit, socket], env=env,
                           capture_output=True, text=True)
        # Warnings about other units of this machine are not ours to judge.
        ours = [line for line in (r.stdout + r.stderr).splitlines() if "hostpulse" in line]
        if r.returncode != 0 or ours:
            t.fail(f"systemd-analyze verify {unit} {socket}:\n{r.stdout}{r.stderr}")
        # The manager's default soft limit (1024) would hold about a thousand connections.
        if not re.search(r"^LimitNOFILE=[0-9]{5,}$", open(unit).read(), re.M):
            t.fail(f"{unit} sets no LimitNOFILE= of at least 10000")

        r = subprocess.run(["systemd-analyze", "security", "--offline=yes", unit],
                           capture_output=True, text=True)
        m = re.search(r"Overall exposure level for \S+: ([0-9.]+) (\S+)", r.stdout)
        if not m:
            t.fail(f"no exposure level from systemd-analyze security:\n{r.stdout}{r.stderr}")
        if float(m.group(1)) > MAX_EXPOSURE:
            flagged = "\n".join(line for line in r.stdout.splitlines() if line.startswith("✗"))
            t.fail(f"exposure {m.group(1)} {m.group(2)} above {MAX_EXPOSURE}:\n{flagged}")
        print(f"unit verified; exposure {m.group(1)} {m.group(2)}", flush=True)
    finally:
        shutil.rmtree(tmp, ignore_errors=True)


if __name__ == "__main__":
    main()
