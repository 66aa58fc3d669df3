"""cmake --install lays out the binary, the units, the man page and the documents; the installed
service unit names the installed binary under every prefix, both units parse (systemd-analyze
verify), the service stays hardened (systemd-analyze security) and lets the descriptor limit rise.

Usage: install_test.py <build dir>"""

import os
import re
import shutil
import subprocess
import tempfile

import hostpulse_harness as hp

MAX_EXPOSURE = 2.0  # systemd-analyze's scale: 0 best, 10 worst; 1.1 when last measured

FILES = ["sbin/hostpulse", "lib/systemd/system/hostpulse.service",
         "lib/systemd/system/hostpulse.socket", "share/man/man8/hostpulse.8.gz",
         "share/doc/hostpulse/README.md", "share/doc/hostpulse/copyright",
         "share/doc/hostpulse/changelog.gz", "share/lintian/overrides/hostpulse"]


def install(build, prefix, destdir=None):
    env = dict(os.environ)
    env.pop("DESTDIR", None)
    if destdir:
        env["DESTDIR"] = destdir
    hp.command(["cmake", "--install", build, "--prefix", prefix], env=env, timeout=60)


def exec_start(unit_path):
    m = re.search(r"^ExecStart=(\S+)", open(unit_path).read(), re.M)
    return m.group(1) if m else None


def main(build):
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
                    hp.fail(f"prefix {prefix}, DESTDIR {destdir}: {rel} not installed")
            if not os.access(f"{root}/sbin/hostpulse", os.X_OK):
                hp.fail(f"{root}/sbin/hostpulse is not executable")
            got = exec_start(f"{root}/lib/systemd/system/hostpulse.service")
            if got != f"{prefix}/sbin/hostpulse":
                hp.fail(f"prefix {prefix}, DESTDIR {destdir}: ExecStart={got}")

        if not shutil.which("systemd-analyze"):
            hp.skip("layout good; systemd-analyze is missing, so the unit was not checked")
        prefix = f"{tmp}/opt/hostpulse"
        unit = f"{prefix}/lib/systemd/system/hostpulse.service"
        # verify also looks up Documentation=man:hostpulse(8), so let man find the installed page.
        env = dict(os.environ, MANPATH=f"{prefix}/share/man:")
        socket = f"{prefix}/lib/systemd/system/hostpulse.socket"
        r = subprocess.run(["systemd-analyze", "verify", unit, socket], env=env,
                           capture_output=True, text=True, timeout=60)
        # Warnings about other units of this machine are not ours to judge.
        ours = [line for line in (r.stdout + r.stderr).splitlines() if "hostpulse" in line]
        if r.returncode != 0 or ours:
            hp.fail(f"systemd-analyze verify {unit} {socket}:\n{r.stdout}{r.stderr}")
        # The manager's default soft limit (1024) would hold about a thousand connections.
        if not re.search(r"^LimitNOFILE=[0-9]{5,}$", open(unit).read(), re.M):
            hp.fail(f"{unit} sets no LimitNOFILE= of at least 10000")

        r = subprocess.run(["systemd-analyze", "security", "--offline=yes", unit],
                           capture_output=True, text=True, timeout=60)
        m = re.search(r"Overall exposure level for \S+: ([0-9.]+) (\S+)", r.stdout)
        if not m:
            hp.fail(f"no exposure level from systemd-analyze security:\n{r.stdout}{r.stderr}")
        if float(m.group(1)) > MAX_EXPOSURE:
            flagged = "\n".join(line for line in r.stdout.splitlines() if line.startswith("✗"))
            hp.fail(f"exposure {m.group(1)} {m.group(2)} above {MAX_EXPOSURE}:\n{flagged}")
        hp.log(f"unit verified; exposure {m.group(1)} {m.group(2)}")
    finally:
        shutil.rmtree(tmp, ignore_errors=True)


if __name__ == "__main__":
    hp.run(main, time_limit=100, args=("build dir",), network=False)
