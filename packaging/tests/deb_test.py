"""The Debian package: built by cpack from a release tree, with the files Debian expects (the
DEP-5 copyright, a changelog, a stripped binary that keeps its build id) and no web address.
It is installed with dpkg into a throwaway root, never into this machine's: a copy-on-write
overlay of / in a private mount namespace, with a private network namespace for serving. There
the installed binary answers GET / (under strace, so that every system call it makes is checked
against the unit's filter), answers through the shipped socket unit's address when started the
way systemd starts it (systemd-socket-activate), and purging leaves the root as it was. Last, the
machine's own root is checked to be as it was before the test.

Usage: deb_test.py <source dir> <release build dir (kept between runs)>"""

import glob
import gzip
import json
import os
import re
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
    "/usr/lib/systemd/system/hostpulse.socket": False,
    "/usr/share/man/man8/hostpulse.8.gz": False,
    "/usr/share/doc/hostpulse/README.md": False,
    "/usr/share/doc/hostpulse/copyright": False,
    "/usr/share/doc/hostpulse/changelog.Debian.gz": False,
}
# What the maintainer scripts may touch; purging must leave them as they were.
STATE_DIRS = ["/etc/systemd/system", "/var/lib/systemd/deb-systemd-helper-enabled",
              "/var/lib/systemd/deb-systemd-helper-masked"]
# File systems that hold the installed files or dpkg's state: each gets an overlay of its own.
OVERLAID = ["/", "/usr", "/var", "/etc"]
DEP5 = "Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/"


def run(cmd, **kw):
    r = subprocess.run(cmd, capture_output=True, text=True, **kw)
    if r.returncode != 0:
        t.fail(f"{' '.join(cmd)} exited {r.returncode}:\n{r.stdout[-4000:]}{r.stderr[-4000:]}")
    return r.stdout


def package_state(root="/"):
    r = subprocess.run(["dpkg-query", f"--admindir={root.rstrip('/')}/var/lib/dpkg", "-W",
                        "-f=${Status}", "hostpulse"], capture_output=True, text=True)
    return r.stdout if r.returncode == 0 else ""


def installed(root="/"):
    state = package_state(root)
    return "installed" in state and "not-installed" not in state


def machine_state(root="/"):
    """Everything a package install could leave behind: dpkg's view, the files, the unit state."""
    seen = {("dpkg", package_state(root))}
    for path in INSTALLED:
        seen.add((path, os.path.lexists(root.rstrip("/") + path)))
    for d in STATE_DIRS:
        for top, dirs, files in os.walk(root.rstrip("/") + d):
            for name in dirs + files:
                p = os.path.join(top, name)
                seen.add((p[len(root.rstrip("/")):], os.readlink(p) if os.path.islink(p) else None))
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


def check_package(deb, tmp):
    control = run(["dpkg-deb", "-f", deb])
    fields = {f: run(["dpkg-deb", "-f", deb, f]).strip()
              for f in ("Package", "Version", "Architecture", "Depends")}
    arch = run(["dpkg", "--print-architecture"]).strip()
    want_name = f"hostpulse_{fields['Version']}_{arch}.deb"
    if os.path.basename(deb) != want_name or fields["Architecture"] != arch:
        t.fail(f"package file {os.path.basename(deb)}, want {want_name}; fields {fields}")
    if "libc6" not in fields["Depends"]:
        t.fail(f"Depends lacks the shared-library dependencies: {fields['Depends']!r}")
    # hostpulse owns no web site, so the package names none.
    if re.search(r"^Homepage:|https?://|www\.", control, re.M):
        t.fail(f"the control file names a web address:\n{control}")
    listing = run(["dpkg-deb", "-c", deb])
    for path in INSTALLED:
        if f".{path}\n" not in listing:
            t.fail(f"{path} is not in the package:\n{listing}")

    unpacked = f"{tmp}/unpacked"
    run(["dpkg-deb", "-x", deb, unpacked])
    doc = f"{unpacked}/usr/share/doc/hostpulse"
    copyright_text = open(f"{doc}/copyright").read()
    if not copyright_text.startswith(DEP5 + "\n") or "\nLicense: Apache-2.0\n" not in copyright_text:
        t.fail(f"copyright is not the DEP-5 file with the Apache-2.0 licence:\n{copyright_text}")
    raw = open(f"{doc}/changelog.Debian.gz", "rb").read()
    # gzip -n: no file name, no time stamp, so the package builds the same twice.
    if raw[3] & 0x08 or raw[4:8] != b"\0\0\0\0":
        t.fail("changelog.Debian.gz carries a name or a time stamp (want gzip -9n)")
    first = gzip.decompress(raw).decode().splitlines()[0]
    if not first.startswith(f"hostpulse ({fields['Version']}) "):
        t.fail(f"the changelog's last entry is {first!r}, the package {fields['Version']}")
    binary = f"{unpacked}/usr/sbin/hostpulse"
    sections = run(["readelf", "-S", "-W", binary])
    notes = run(["readelf", "-n", binary])
    if ".symtab" in sections or ".debug_" in sections:
        t.fail("/usr/sbin/hostpulse is not stripped")
    if "Build ID:" not in notes:
        t.fail(f"/usr/sbin/hostpulse lost its build id:\n{notes}")
    for web in (b"http://", b"https://", b"www."):
        if web in open(binary, "rb").read():
            t.fail(f"/usr/sbin/hostpulse holds a web address ({web.decode()}...)")
    print(f"{os.path.basename(deb)}: Depends: {fields['Depends']}; stripped, build id kept; "
          f"copyright and changelog present", flush=True)


def throwaway_root(tmp):
    """An overlay of the machine's root at tmp/root: reads see the machine, writes land in tmp.
    Only valid inside the private mount namespace this script runs in."""
    root = f"{tmp}/root"
    os.makedirs(root)
    for i, mount_point in enumerate(m for m in OVERLAID if m == "/" or os.path.ismount(m)):
        upper, work = f"{tmp}/upper{i}", f"{tmp}/work{i}"
        os.makedirs(upper)
        os.makedirs(work)
        target = root + mount_point.rstrip("/")
        run(["mount", "-t", "overlay", "overlay", "-o",
             f"lowerdir={mount_point},upperdir={upper},workdir={work}", target])
    run(["mount", "--rbind", "/dev", f"{root}/dev"])
    run(["mount", "-t", "proc", "proc", f"{root}/proc"])
    # A fresh /run has no /run/systemd/system: the maintainer scripts then start nothing.
    for d in ("/run", "/tmp"):
        run(["mount", "-t", "tmpfs", "tmpfs", f"{root}{d}"])
    return root


def curl_document(port=t.PORT):
    r = subprocess.run(["curl", "--noproxy", "*", "-sS", "--max-time", "10",
                        "-w", "\n%{http_code}", f"http://127.0.0.1:{port}/"],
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


def exercise(host="127.0.0.1"):
    """Every kind of answer once: the document, 404, 405 with a body sent, OPTIONS."""
    doc = curl_document()
    for args in (["http://{h}:1323/missing"], ["-X", "POST", "-d", "hello", "http://{h}:1323/"],
                 ["-X", "OPTIONS", "http://{h}:1323/"], ["-I", "http://{h}:1323/"]):
        subprocess.run(["curl", "--noproxy", "*", "-sS", "--max-time", "10", "-o", "/dev/null",
                        *[a.format(h=host) for a in args]], check=True)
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
    """The system calls that the unit's SystemCallFilter= lines let through, applied in order as
    systemd applies them to an allow list: plain lines add, ~ lines take away."""
    allowed = set()
    for line in open(unit_path):
        if not line.startswith("SystemCallFilter="):
            continue
        value = line.split("=", 1)[1].strip()
        deny = value.startswith("~")
        for item in value.lstrip("~").split():
            names = expand_syscall_set(item) if item.startswith("@") else {item}
            allowed = allowed - names if deny else allowed | names
    return allowed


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


def check_enablement(root):
    """postinst enabled the service, as on a machine run by systemd, and left the socket off."""
    wants = f"{root}/etc/systemd/system"
    if not shutil.which("deb-systemd-helper"):
        print("note: no deb-systemd-helper (init-system-helpers); enablement not checked")
        return
    if not os.path.islink(f"{wants}/multi-user.target.wants/hostpulse.service"):
        t.fail("postinst did not enable hostpulse.service")
    if os.path.lexists(f"{wants}/sockets.target.wants/hostpulse.socket"):
        t.fail("postinst enabled hostpulse.socket, which stays off unless the admin wants it")


def serve_plain(root, tmp):
    """The installed binary in the root, under strace where it is installed: the calls it records
    must pass the unit's system-call filter, which only systemd enforces."""
    wrapper = ["chroot", root]
    if shutil.which("strace"):
        wrapper += ["strace", "-f", "-qq", "-o", "/tmp/strace.out"]
    service = t.Service("/usr/sbin/hostpulse", f"{tmp}/plain.out", wrapper=wrapper)
    try:
        doc = exercise()
    finally:
        service.stop()
    if "strace" in wrapper:
        check_syscalls(f"{root}/tmp/strace.out", f"{root}/usr/lib/systemd/system/hostpulse.service")
    else:
        print("note: strace is missing; the unit's system-call filter was not checked")
    return doc


def serve_socket_activated(root, tmp):
    """Started the way systemd starts it through hostpulse.socket: the socket is opened first, at
    the unit's ListenStream=, and the service runs on the first connection and binds nothing."""
    tool = shutil.which("systemd-socket-activate")
    if not tool:
        print("note: systemd-socket-activate is missing; socket activation was not checked")
        return
    unit = open(f"{root}/usr/lib/systemd/system/hostpulse.socket").read()
    listen = re.findall(r"^ListenStream=(\S+)$", unit, re.M)
    if listen != ["1323"]:
        t.fail(f"hostpulse.socket listens on {listen}, want [1323]")
    out_path = f"{tmp}/activated.out"
    with open(out_path, "wb") as out:
        proc = subprocess.Popen(["chroot", root, tool, "-l", listen[0], "/usr/sbin/hostpulse"],
                                stdout=out, stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL)
    try:
        deadline = time.monotonic() + 30
        while True:  # the socket is open before the service runs: connect until it is
            r = subprocess.run(["curl", "--noproxy", "*", "-s", "-o", "/dev/null", "--max-time",
                                "10", "http://127.0.0.1:1323/"])
            if r.returncode == 0 or time.monotonic() > deadline:
                break
            time.sleep(0.1)
        curl_document()
        output = open(out_path, encoding="utf-8", errors="replace").read()
        if "http server started on [::]:1323\n" not in output or "FATAL" in output:
            t.fail(f"socket-activated service did not serve on the passed socket:\n{output}")
    finally:
        proc.terminate()
        try:
            proc.wait(timeout=10)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait()
    print("served through the socket unit's address on the passed socket", flush=True)


def main():
    src, tree = sys.argv[1], sys.argv[2]
    for tool in ("dpkg", "dpkg-deb", "dpkg-shlibdeps", "cpack", "curl", "readelf", "chroot",
                 "mount"):
        if not shutil.which(tool):
            t.skip(f"{tool} is missing (dpkg-dev, cmake, binutils and curl are needed)")
    if os.geteuid() != 0:
        t.skip("installing a package into a throwaway root needs root")
    if not t.in_private_netns(extra_unshare=("-m", "--propagation", "private")):
        t.skip("cannot make a private mount and network namespace for the throwaway root")
    machine_before = machine_state()

    tmp = tempfile.mkdtemp(prefix="hp-deb-")
    try:
        deb = build_package(src, tree)
        check_package(deb, tmp)
        try:
            root = throwaway_root(f"{tmp}/overlay")
        except SystemExit:
            t.skip("cannot mount an overlay of / here (overlayfs)")
        if installed(root):
            t.skip("a hostpulse package is already installed on this machine; not testing over it")
        before = machine_state(root)
        shutil.copy(deb, f"{root}/tmp/hostpulse.deb")
        run(["chroot", root, "dpkg", "-i", "/tmp/hostpulse.deb"])
        for path, executable in INSTALLED.items():
            p = root + path
            if not os.path.isfile(p) or (executable and not os.access(p, os.X_OK)):
                t.fail(f"{path} missing after dpkg -i")
        check_enablement(root)
        doc = serve_plain(root, tmp)
        serve_socket_activated(root, tmp)
        run(["chroot", root, "dpkg", "--purge", "hostpulse"])
        after = machine_state(root)
        if after != before:
            t.fail(f"purge left the root changed: added {sorted(after - before)}, "
                   f"removed {sorted(before - after)}")
        print(f"installed in a throwaway root, served (uptime {doc['uptime']}), purged cleanly",
              flush=True)
    finally:
        subprocess.run(["umount", "-R", f"{tmp}/overlay/root"], capture_output=True)
        # The root has the machine's /dev bound in: never delete through a mount that stayed.
        with open("/proc/self/mountinfo") as f:
            stuck = [line.split()[4] for line in f if line.split()[4].startswith(tmp)]
        if stuck:
            print(f"note: {stuck[0]} is still mounted; {tmp} is left for the namespace's end")
        else:
            shutil.rmtree(tmp, ignore_errors=True)
    if machine_state() != machine_before:
        t.fail("the machine's own root changed during the test")


if __name__ == "__main__":
    main()
