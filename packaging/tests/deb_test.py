"""The Debian package: built by cpack from a release tree, with the files Debian expects (the
DEP-5 copyright, a changelog, a stripped binary that keeps its build id and Debian's hardening)
and no web address, and nothing lintian --pedantic would flag.
It is installed with dpkg into a throwaway root, never into this machine's: a copy-on-write
overlay of / in a private mount namespace, with a private network namespace for serving. There
the installed binary answers GET / (under strace, so that every system call it makes is checked
against the unit's filter), answers through the shipped socket unit's address when started the
way systemd starts it (systemd-socket-activate), and purging leaves the root as it was. Last, the
machine's own root is checked to be as it was before the test.

Usage: deb_test.py <source dir> <release build dir (kept between runs)>"""

import glob
import gzip
import os
import re
import shutil
import subprocess
import tempfile
import time

import hostpulse_harness as hp

INSTALLED = {  # path in the package -> must be executable
    "/usr/sbin/hostpulse": True,
    "/usr/lib/systemd/system/hostpulse.service": False,
    "/usr/lib/systemd/system/hostpulse.socket": False,
    "/usr/share/man/man8/hostpulse.8.gz": False,
    "/usr/share/doc/hostpulse/README.md": False,
    "/usr/share/doc/hostpulse/copyright": False,
    "/usr/share/doc/hostpulse/changelog.gz": False,
    "/usr/share/lintian/overrides/hostpulse": False,
}
# What the maintainer scripts may touch; purging must leave them as they were.
STATE_DIRS = ["/etc/systemd/system", "/var/lib/systemd/deb-systemd-helper-enabled",
              "/var/lib/systemd/deb-systemd-helper-masked"]
# File systems that hold the installed files or dpkg's state: each gets an overlay of its own.
OVERLAID = ["/", "/usr", "/var", "/etc"]
DEP5 = "Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/"


def package_state(root="/"):
    r = subprocess.run(["dpkg-query", f"--admindir={root.rstrip('/')}/var/lib/dpkg", "-W",
                        "-f=${Status}", "hostpulse"], capture_output=True, text=True, timeout=60)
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
    hp.command(["cmake", "-S", src, "-B", tree, "-G", "Ninja", "-DCMAKE_BUILD_TYPE=Release",
                "-DHP_BUILD_TESTS=OFF", "-DHP_BUILD_BENCH=OFF"])
    hp.command(["cmake", "--build", tree, "-j", "4"], timeout=700)
    dist = os.path.join(tree, "dist")
    shutil.rmtree(dist, ignore_errors=True)
    hp.command(["cpack", "-G", "DEB", "-B", dist], cwd=tree)
    debs = glob.glob(f"{dist}/*.deb")
    hp.log(f"release build and cpack took {time.monotonic() - start:.0f} s")
    if len(debs) != 1:
        hp.fail(f"cpack made {debs}")
    return debs[0]


def check_package(deb, tmp):
    control = hp.command(["dpkg-deb", "-f", deb])
    fields = {f: hp.command(["dpkg-deb", "-f", deb, f]).strip()
              for f in ("Package", "Version", "Architecture", "Depends")}
    arch = hp.command(["dpkg", "--print-architecture"]).strip()
    want_name = f"hostpulse_{fields['Version']}_{arch}.deb"
    if os.path.basename(deb) != want_name or fields["Architecture"] != arch:
        hp.fail(f"package file {os.path.basename(deb)}, want {want_name}; fields {fields}")
    if "libc6" not in fields["Depends"]:
        hp.fail(f"Depends lacks the shared-library dependencies: {fields['Depends']!r}")
    # hostpulse owns no web site, so the package names none.
    if re.search(r"^Homepage:|https?://|www\.", control, re.M):
        hp.fail(f"the control file names a web address:\n{control}")
    listing = hp.command(["dpkg-deb", "-c", deb])
    for path in INSTALLED:
        if f".{path}\n" not in listing:
            hp.fail(f"{path} is not in the package:\n{listing}")

    unpacked = f"{tmp}/unpacked"
    hp.command(["dpkg-deb", "-x", deb, unpacked])
    doc = f"{unpacked}/usr/share/doc/hostpulse"
    copyright_text = open(f"{doc}/copyright").read()
    if not copyright_text.startswith(DEP5 + "\n") or "\nLicense: Apache-2.0\n" not in copyright_text:
        hp.fail(f"copyright is not the DEP-5 file with the Apache-2.0 licence:\n{copyright_text}")
    raw = open(f"{doc}/changelog.gz", "rb").read()
    # gzip -n: no file name, no time stamp, so the package builds the same twice.
    if raw[3] & 0x08 or raw[4:8] != b"\0\0\0\0":
        hp.fail("changelog.gz carries a name or a time stamp (want gzip -9n)")
    first = gzip.decompress(raw).decode().splitlines()[0]
    if not first.startswith(f"hostpulse ({fields['Version']}) "):
        hp.fail(f"the changelog's last entry is {first!r}, the package {fields['Version']}")
    binary = f"{unpacked}/usr/sbin/hostpulse"
    sections = hp.command(["readelf", "-S", "-W", binary])
    notes = hp.command(["readelf", "-n", binary])
    if ".symtab" in sections or ".debug_" in sections:
        hp.fail("/usr/sbin/hostpulse is not stripped")
    if "Build ID:" not in notes:
        hp.fail(f"/usr/sbin/hostpulse lost its build id:\n{notes}")
    for web in (b"http://", b"https://", b"www."):
        if web in open(binary, "rb").read():
            hp.fail(f"/usr/sbin/hostpulse holds a web address ({web.decode()}...)")
    check_hardening(binary)
    hp.log(f"{os.path.basename(deb)}: Depends: {fields['Depends']}; stripped, build id kept, "
           f"hardened; copyright and changelog present")
    check_lintian(deb)


def check_hardening(binary):
    """Debian's hardening as dpkg-buildflags gives it, all of it."""
    missing = [k for k, v in hp.hardening(binary).items() if not v]
    if missing:
        hp.fail(f"/usr/sbin/hostpulse lacks {', '.join(missing)}")


def check_lintian(deb):
    """lintian --pedantic finds nothing, info tags included (each tag the package keeps would be
    overridden, with its reason, in usr/share/lintian/overrides/hostpulse)."""
    if not shutil.which("lintian"):
        hp.log("lintian is not installed (Debian package lintian): the package is not linted")
        return
    r = subprocess.run(["lintian", "--pedantic", "--display-info", "--fail-on",
                        "error,warning,info,pedantic", deb],
                       capture_output=True, text=True, timeout=300)
    tags = [l for l in r.stdout.splitlines() if re.match(r"^[EWIPX]: ", l)]
    if r.returncode != 0 or tags:
        hp.fail(f"lintian --pedantic (exit {r.returncode}):\n" +
                "\n".join(tags or [r.stdout[-2000:], r.stderr[-2000:]]))
    hp.log("lintian --pedantic --display-info: no tags")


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
        hp.command(["mount", "-t", "overlay", "overlay", "-o",
                    f"lowerdir={mount_point},upperdir={upper},workdir={work}", target])
    hp.command(["mount", "--rbind", "/dev", f"{root}/dev"])
    hp.command(["mount", "-t", "proc", "proc", f"{root}/proc"])
    # A fresh /run has no /run/systemd/system: the maintainer scripts then start nothing.
    for d in ("/run", "/tmp"):
        hp.command(["mount", "-t", "tmpfs", "tmpfs", f"{root}{d}"])
    return root


def served_document():
    doc = hp.document()
    if not isinstance(doc.get("uptime"), int) or doc["uptime"] <= 0:
        hp.fail(f"no uptime in {doc}")
    return doc


def exercise():
    """Every kind of answer once: the document, 404, 405 with a body sent, OPTIONS, HEAD."""
    doc = served_document()
    for method, target, body, want in (("GET", "/missing", b"", 404), ("POST", "/", b"hello", 405),
                                       ("OPTIONS", "/", b"", 204), ("HEAD", "/", b"", 405)):
        c = hp.Conn()
        try:
            status = c.request(method, target, body=body).status
        finally:
            c.close()
        if status != want:
            hp.fail(f"{method} {target} answered {status}, want {want}")
    return doc


def expand_syscall_set(name, seen=None):
    """A system call group of systemd-analyze, its nested groups expanded."""
    seen = set() if seen is None else seen
    names = set()
    for line in hp.command(["systemd-analyze", "syscall-filter", name]).splitlines()[1:]:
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
        hp.fail(f"strace recorded no system calls in {trace_path}")
    blocked = used - unit_syscall_filter(unit_path)
    if blocked:
        hp.fail(f"the unit's SystemCallFilter= would refuse {sorted(blocked)}")
    hp.log(f"{len(used)} distinct system calls, all let through by the unit's filter")


def check_enablement(root):
    """postinst enabled the service, as on a machine run by systemd, and left the socket off."""
    wants = f"{root}/etc/systemd/system"
    if not shutil.which("deb-systemd-helper"):
        hp.log("note: no deb-systemd-helper (init-system-helpers); enablement not checked")
        return
    if not os.path.islink(f"{wants}/multi-user.target.wants/hostpulse.service"):
        hp.fail("postinst did not enable hostpulse.service")
    if os.path.lexists(f"{wants}/sockets.target.wants/hostpulse.socket"):
        hp.fail("postinst enabled hostpulse.socket, which stays off unless the admin wants it")


def serve_plain(root):
    """The installed binary in the root, under strace where it is installed: the calls it records
    must pass the unit's system-call filter, which only systemd enforces."""
    wrapper = ["chroot", root]
    if shutil.which("strace"):
        wrapper += ["strace", "-f", "-qq", "-o", "/tmp/strace.out"]
    service = hp.Service("/usr/sbin/hostpulse", wrapper=wrapper)
    try:
        doc = exercise()
    finally:
        service.stop()
    if "strace" in wrapper:
        check_syscalls(f"{root}/tmp/strace.out", f"{root}/usr/lib/systemd/system/hostpulse.service")
    else:
        hp.log("note: strace is missing; the unit's system-call filter was not checked")
    return doc


def serve_socket_activated(root):
    """Started the way systemd starts it through hostpulse.socket: the socket is opened first, at
    the unit's ListenStream=, and the service runs on the first connection and binds nothing."""
    tool = shutil.which("systemd-socket-activate")
    if not tool:
        hp.log("note: systemd-socket-activate is missing; socket activation was not checked")
        return
    unit = open(f"{root}/usr/lib/systemd/system/hostpulse.socket").read()
    listen = re.findall(r"^ListenStream=(\S+)$", unit, re.M)
    if listen != ["1323"]:
        hp.fail(f"hostpulse.socket listens on {listen}, want [1323]")
    # The socket is open before the service runs, so wait for the port, not for a line.
    service = hp.Service("/usr/sbin/hostpulse", wrapper=["chroot", root, tool, "-l", listen[0]],
                         ready="port")
    try:
        served_document()
        line = service.wait_line(lambda l: l.endswith(b"http server started on [::]:1323\n"), 10)
        if line is None or "FATAL" in service.text():
            hp.fail(f"socket-activated service did not serve on the passed socket:\n"
                    f"{service.text()}")
    finally:
        service.stop()
    hp.log("served through the socket unit's address on the passed socket")


def main(src, tree):
    for tool in ("dpkg", "dpkg-deb", "dpkg-shlibdeps", "cpack", "readelf", "chroot", "mount"):
        if not shutil.which(tool):
            hp.skip(f"{tool} is missing (dpkg-dev, cmake and binutils are needed)")
    machine_before = machine_state()

    tmp = tempfile.mkdtemp(prefix="hp-deb-")
    try:
        deb = build_package(src, tree)
        check_package(deb, tmp)
        try:
            root = throwaway_root(f"{tmp}/overlay")
        except hp.Failure:
            hp.skip("cannot mount an overlay of / here (overlayfs)")
        if installed(root):
            hp.skip("a hostpulse package is already installed on this machine; not testing over it")
        before = machine_state(root)
        shutil.copy(deb, f"{root}/tmp/hostpulse.deb")
        hp.command(["chroot", root, "dpkg", "-i", "/tmp/hostpulse.deb"])
        for path, executable in INSTALLED.items():
            p = root + path
            if not os.path.isfile(p) or (executable and not os.access(p, os.X_OK)):
                hp.fail(f"{path} missing after dpkg -i")
        check_enablement(root)
        doc = serve_plain(root)
        serve_socket_activated(root)
        hp.command(["chroot", root, "dpkg", "--purge", "hostpulse"])
        after = machine_state(root)
        if after != before:
            hp.fail(f"purge left the root changed: added {sorted(after - before)}, "
                    f"removed {sorted(before - after)}")
        hp.log(f"installed in a throwaway root, served (uptime {doc['uptime']}), purged cleanly")
    finally:
        subprocess.run(["umount", "-R", f"{tmp}/overlay/root"], capture_output=True, timeout=60)
        # The root has the machine's /dev bound in: never delete through a mount that stayed.
        with open("/proc/self/mountinfo") as f:
            stuck = [line.split()[4] for line in f if line.split()[4].startswith(tmp)]
        if stuck:
            hp.log(f"note: {stuck[0]} is still mounted; {tmp} is left for the namespace's end")
        else:
            shutil.rmtree(tmp, ignore_errors=True)
    if machine_state() != machine_before:
        hp.fail("the machine's own root changed during the test")


if __name__ == "__main__":
    hp.run(main, time_limit=870, args=("source dir", "release build dir"), mount=True)
