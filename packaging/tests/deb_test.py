"""The Debian package: built by cpack from a release tree, installed with dpkg, the installed
binary answers GET /, and purging the package leaves the machine as it was.

With --systemd, the same under systemd: the package's postinst starts hostpulse.service, which
answers and logs to the journal, and removal stops it. Skipped where systemd does not run the
machine.

Usage: deb_test.py [--systemd] <source dir> <release build dir (kept between runs)>"""

import fcntl
import glob
import json
import re
import os
import shutil
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import hp_testlib as t  # noqa: E402

INSTALLED = {  # path in the package -> must be executable
    "/usr/sbin/hostpulse": True,
    "/usr/lib/systemd/system/hostpulse.service": False,
    "/usr/share/man/man8/hostpulse.8.gz": False,
    "/usr/share/doc/hostpulse/README.md": False,
}
# What the maintainer scripts may touch; purging must leave them as they were.
STATE_DIRS = ["/etc/systemd/system", "/var/lib/systemd/deb-systemd-helper-enabled",
              "/var/lib/systemd/deb-systemd-helper-masked"]


def run(cmd, **kw):
    r = subprocess.run(cmd, capture_output=True, text=True, **kw)
    if r.returncode != 0:
        t.fail(f"{' '.join(cmd)} exited {r.returncode}:\n{r.stdout[-4000:]}{r.stderr[-4000:]}")
    return r.stdout


def dpkg(*args):
    """dpkg, waiting (bounded) while another package operation on this machine holds its lock."""
    deadline = time.monotonic() + 180
    while True:
        r = subprocess.run(["dpkg", *args], capture_output=True, text=True)
        if r.returncode == 0:
            return
        if "lock" not in r.stderr or time.monotonic() > deadline:
            t.fail(f"dpkg {' '.join(args)} exited {r.returncode}:\n{r.stdout}{r.stderr}")
        time.sleep(1)


def systemd_runs_this_machine():
    return os.path.isdir("/run/systemd/system") and shutil.which("systemctl") is not None


def package_installed():
    r = subprocess.run(["dpkg-query", "-W", "-f=${Status}", "hostpulse"],
                       capture_output=True, text=True)
    return r.returncode == 0 and "installed" in r.stdout and "not-installed" not in r.stdout


def state_snapshot():
    seen = set()
    for d in STATE_DIRS:
        for root, dirs, files in os.walk(d):
            for name in dirs + files:
                p = os.path.join(root, name)
                seen.add((p, os.readlink(p) if os.path.islink(p) else None))
    return seen


def build_package(src, tree):
    start = time.monotonic()
    run(["cmake", "-S", src, "-B", tree, "-G", "Ninja", "-DCMAKE_BUILD_TYPE=Release",
         "-DHP_BUILD_TESTS=OFF", "-DHP_BUILD_BENCH=OFF"])
    run(["cmake", "--build", tree, "-j", "4"])
    dist = os.path.join(tree, "dist")
    shutil.rmtree(dist, ignore_errors=True)
    run(["cpack", "-G", "DEB", "-B", dist], cwd=tree)
    debs = glob.glob(f"{dist}/*.deb")
    print(f"release build and cpack took {time.monotonic() - start:.0f} s", flush=True)
    if len(debs) != 1:
        t.fail(f"cpack made {debs}")
    return debs[0]


def check_package(deb):
    fields = {f: run(["dpkg-deb", "-f", deb, f]).strip()
              for f in ("Package", "Version", "Architecture", "Depends")}
    arch = run(["dpkg", "--print-architecture"]).strip()
    want_name = f"hostpulse_{fields['Version']}_{arch}.deb"
    if os.path.basename(deb) != want_name or fields["Architecture"] != arch:
        t.fail(f"package file {os.path.basename(deb)}, want {want_name}; fields {fields}")
    if "libc6" not in fields["Depends"]:
        t.fail(f"Depends lacks the shared-library dependencies: {fields['Depends']!r}")
    listing = run(["dpkg-deb", "-c", deb])
    for path in INSTALLED:
        if f".{path}\n" not in listing:
            t.fail(f"{path} is not in the package:\n{listing}")
    print(f"{os.path.basename(deb)}: Depends: {fields['Depends']}", flush=True)


def curl_document():
    r = subprocess.run(["curl", "--noproxy", "*", "-sS", "--max-time", "10",
                        "-w", "\n%{http_code}", "http://127.0.0.1:1323/"],
                       capture_output=True, text=True)
    if r.returncode != 0:
        t.fail(f"curl failed: {r.stderr}")
    body, _, code = r.stdout.rpartition("\n")
    if code != "200":
        t.fail(f"GET / answered {code}: {body}")
    doc = json.loads(body)
    if not isinstance(doc.get("uptime"), int) or doc["uptime"] <= 0:
        t.fail(f"no uptime in {body}")
    return doc


def expand_syscall_set(name, seen=None):
    """A system call group of systemd-analyze, its nested groups expanded."""
    seen = set() if seen is None else seen
    names = set()
    for line in run(["systemd-analyze", "syscall-filter", name]).splitlines()[1:]:
        item = line.strip()
        if not item or item.startswith("#"):
            continue
        if item.startswith("@"):
            if item not in seen:
                seen.add(item)
                names |= expand_syscall_set(item, seen)
        else:
            names.add(item)
    return names


def unit_syscall_filter(unit_path):
    """The system calls that the unit's SystemCallFilter= lines let through."""
    allowed, denied = set(), set()
    for line in open(unit_path):
        if not line.startswith("SystemCallFilter="):
            continue
        value = line.split("=", 1)[1].strip()
        deny = value.startswith("~")
        for item in value.lstrip("~").split():
            names = expand_syscall_set(item) if item.startswith("@") else {item}
            (denied if deny else allowed).update(names)
    return allowed - denied


def exercise(host="127.0.0.1"):
    """Every kind of answer once: the document, 404, 405 with a body sent, OPTIONS."""
    doc = curl_document()
    for args in (["http://{h}:1323/missing"], ["-X", "POST", "-d", "hello", "http://{h}:1323/"],
                 ["-X", "OPTIONS", "http://{h}:1323/"], ["-I", "http://{h}:1323/"]):
        subprocess.run(["curl", "--noproxy", "*", "-sS", "--max-time", "10", "-o", "/dev/null",
                        *[a.format(h=host) for a in args]], check=True)
    return doc


def check_syscalls(trace_path, unit_path):
    used = set()
    for line in open(trace_path):
        m = re.match(r"\d+\s+([a-z0-9_]+)\(", line)
        if m:
            used.add(m.group(1))
    if not used:
        t.fail(f"strace recorded no system calls in {trace_path}")
    blocked = used - unit_syscall_filter(unit_path)
    if blocked:
        t.fail(f"the unit's SystemCallFilter= would refuse {sorted(blocked)}")
    print(f"{len(used)} distinct system calls, all let through by the unit's filter", flush=True)


def wait_for(what, check, timeout=30):
    deadline = time.monotonic() + timeout
    while not check():
        if time.monotonic() > deadline:
            t.fail(f"{what} within {timeout} s")
        time.sleep(0.2)


def systemctl_ok(*args):
    return subprocess.run(["systemctl", *args], capture_output=True).returncode == 0


def serve_under_systemd():
    """After dpkg -i: postinst has enabled and started the unit."""
    wait_for("hostpulse.service is not active", lambda: systemctl_ok("is-active", "--quiet",
                                                                        "hostpulse.service"))
    wait_for("no listening line in the journal", lambda: "http server started on" in run(
        ["journalctl", "-u", "hostpulse.service", "-o", "cat", "--no-pager"]))
    if not systemctl_ok("is-enabled", "--quiet", "hostpulse.service"):
        t.fail("postinst did not enable hostpulse.service")
    user = run(["systemctl", "show", "-p", "User", "--value", "hostpulse.service"]).strip()
    doc = curl_document()
    pid = run(["systemctl", "show", "-p", "MainPID", "--value", "hostpulse.service"]).strip()
    owner = os.stat(f"/proc/{pid}").st_uid if pid not in ("", "0") else 0
    if owner == 0:
        t.fail(f"hostpulse.service runs as root (User={user!r})")
    return doc


def main():
    under_systemd = sys.argv[1] == "--systemd"
    if under_systemd:
        del sys.argv[1]
        if not systemd_runs_this_machine():
            t.skip("systemd is not running this machine (no /run/systemd/system), so the unit "
                   "cannot be started here; the unit is still checked by packaging.install")
    src, tree = sys.argv[1], sys.argv[2]
    for tool in ("dpkg", "dpkg-deb", "dpkg-shlibdeps", "cpack", "curl"):
        if not shutil.which(tool):
            t.skip(f"{tool} is missing (dpkg-dev, cmake and curl are needed)")
    if os.geteuid() != 0:
        t.skip("installing a package needs root")
    # Other checkouts on this machine may run this test at the same time, and they all install
    # the one package "hostpulse": take turns (held until this process ends).
    lock = open("/run/lock/hostpulse-package-test.lock" if os.path.isdir("/run/lock")
                else "/tmp/hostpulse-package-test.lock", "w")
    deadline = time.monotonic() + 600
    while True:
        try:
            fcntl.flock(lock, fcntl.LOCK_EX | fcntl.LOCK_NB)
            break
        except BlockingIOError:
            if time.monotonic() > deadline:
                t.fail("another run held the package test's lock for 600 s")
            time.sleep(1)
    if package_installed():
        t.skip("a hostpulse package is already installed here; not touching it")
    if not under_systemd and not t.in_private_netns():
        print("note: no private network namespace; serving on the shared port 1323", flush=True)

    deb = build_package(src, tree)
    check_package(deb)

    before = state_snapshot()
    installed = False
    service = None
    tmp = tempfile.mkdtemp(prefix="hp-deb-")
    try:
        dpkg("-i", deb)
        installed = True
        for path, executable in INSTALLED.items():
            if not os.path.isfile(path) or (executable and not os.access(path, os.X_OK)):
                t.fail(f"{path} missing after dpkg -i")
        if under_systemd:
            doc = serve_under_systemd()
        else:
            # Under strace where it is installed: the calls it records must pass the unit's
            # system-call filter, which only systemd enforces.
            trace = f"{tmp}/strace.out"
            wrapper = ["strace", "-f", "-qq", "-o", trace] if shutil.which("strace") else []
            service = t.Service("/usr/sbin/hostpulse", f"{tmp}/hostpulse.out", wrapper=wrapper)
            doc = exercise()
            service.stop()
            service = None
            if wrapper:
                check_syscalls(trace, "/usr/lib/systemd/system/hostpulse.service")
            else:
                print("note: strace is missing; the unit's system-call filter was not checked")
        dpkg("--purge", "hostpulse")
        if under_systemd and systemctl_ok("is-active", "--quiet", "hostpulse.service"):
            t.fail("hostpulse.service still active after purge")
        installed = False
        left = [p for p in INSTALLED if os.path.lexists(p)]
        if left or package_installed():
            t.fail(f"left behind after purge: {left}")
        after = state_snapshot()
        if after != before:
            t.fail(f"purge changed systemd state: added {sorted(after - before)}, "
                   f"removed {sorted(before - after)}")
        print(f"installed, served (uptime {doc['uptime']}), purged cleanly", flush=True)
    finally:
        if service:
            service.stop()
        if installed:
            subprocess.run(["dpkg", "--purge", "hostpulse"], capture_output=True)
        shutil.rmtree(tmp, ignore_errors=True)


if __name__ == "__main__":
    main()
