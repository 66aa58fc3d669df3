"""A mount whose statfs never answers cannot hold GET /metrics: the first scrape waits for the
timeout (5 s) and reports node_filesystem_device_error 1 for it, later scrapes do not ask it again
while its call hangs, and once the call returns the mount is asked again and reports its figures.

The hung mount is a FUSE file system of the test's own in a private mount namespace: the test
opens /dev/fuse, mounts it and answers nothing until it chooses to. The service runs as PID 1 of a
PID namespace with its own /proc, so the mount table it reads (PID 1's) is the one holding the
FUSE mount.

Usage: hung_mount_test.py <hostpulse binary>"""

import ctypes
import os
import re
import select
import shutil
import struct
import tempfile
import time

import hostpulse_harness as hp

MS_NOSUID, MS_NODEV = 0x2, 0x4
MNT_DETACH = 2
FUSE_INIT, FUSE_STATFS = 26, 17
IN_HEADER = struct.Struct("<IIQQIIIHH")  # len, opcode, unique, nodeid, uid, gid, pid, ext, pad
OUT_HEADER = struct.Struct("<IiQ")  # len, error, unique
TIMEOUT = 5  # the service's statfs time-out, seconds
BLOCKS, BSIZE = 1234, 4096  # what the test's statfs answer says

libc = ctypes.CDLL(None, use_errno=True)


def mount_fuse(target):
    """Mounts a FUSE file system on `target`; returns the /dev/fuse descriptor that serves it."""
    fd = os.open("/dev/fuse", os.O_RDWR | os.O_CLOEXEC)
    opts = f"fd={fd},rootmode=40000,user_id=0,group_id=0".encode()
    if libc.mount(b"hptest", target.encode(), b"fuse.hptest", MS_NOSUID | MS_NODEV, opts) != 0:
        err = ctypes.get_errno()
        os.close(fd)
        hp.skip(f"cannot mount a FUSE file system: {os.strerror(err)}")
    return fd


def read_request(fd, timeout):
    """The next request the kernel sends, as (opcode, unique), or None after `timeout` s."""
    ready, _, _ = select.select([fd], [], [], timeout)
    if not ready:
        return None
    data = os.read(fd, 1 << 20)
    length, opcode, unique = IN_HEADER.unpack_from(data)[:3]
    hp.check(length == len(data), f"request of {len(data)} bytes says {length}")
    return opcode, unique


def reply(fd, unique, body=b"", error=0):
    os.write(fd, OUT_HEADER.pack(OUT_HEADER.size + len(body), error, unique) + body)


def init_reply():
    # fuse_init_out: major, minor, max_readahead, flags, max_background, congestion_threshold,
    # max_write, time_gran, max_pages, map_alignment, flags2, unused[7].
    return struct.pack("<IIIIHHIIHHI28x", 7, 31, 0, 0, 0, 0, 65536, 1, 0, 0, 0)


def statfs_reply():
    # fuse_kstatfs: blocks, bfree, bavail, files, ffree, bsize, namelen, frsize, padding, spare[6].
    return struct.pack("<QQQQQIIII24x", BLOCKS, 1000, 900, 50, 40, BSIZE, 255, BSIZE, 0)


def scrape(timeout=30):
    """GET /metrics on a fresh connection: (seconds taken, body)."""
    t0 = time.monotonic()
    c = hp.Conn(timeout=timeout)
    try:
        resp = c.request("GET", "/metrics")
    finally:
        c.close()
    hp.check(resp.status == 200, f"GET /metrics answered {resp.status}")
    return time.monotonic() - t0, resp.body.decode()


def series(body, family, mountpoint):
    m = re.search(rf'^{family}{{[^}}]*mountpoint="{re.escape(mountpoint)}"}} (\S+)$', body, re.M)
    return float(m.group(1)) if m else None


def main(binary):
    if not os.path.exists("/dev/fuse"):
        hp.skip("no /dev/fuse")
    if shutil.which("unshare") is None:
        hp.skip("no unshare (util-linux)")
    mnt = tempfile.mkdtemp(prefix="hp-hung-")
    fuse = mount_fuse(mnt)
    service = None
    try:
        # PID 1 of its own PID namespace, with a /proc of that namespace: the mount table the
        # service reads is PID 1's.
        service = hp.Service(binary, wrapper=("unshare", "--pid", "--fork", "--kill-child",
                                              "--mount-proc"))
        # The kernel's first request is INIT; unanswered, every call on the mount waits.
        first = read_request(fuse, 10)
        hp.check(first is not None and first[0] == FUSE_INIT, f"first request {first}")
        init_unique = first[1]

        took, body = scrape()
        hp.log(f"first scrape took {took:.2f} s")
        hp.check(took >= TIMEOUT - 0.5, f"first scrape took {took:.2f} s, not the time-out")
        hp.check(series(body, "node_filesystem_device_error", mnt) == 1,
                 f"device_error of the hung mount:\n{body}")
        hp.check(series(body, "node_filesystem_size_bytes", mnt) is None, "size of a hung mount")
        hp.check(series(body, "node_filesystem_size_bytes", "/") is not None, "no size of /")
        hp.check('node_scrape_collector_success{collector="filesystem"} 1' in body,
                 "the filesystem collector failed")

        # Let the stuck call reach the device, and leave it unanswered: it still hangs.
        reply(fuse, init_unique, init_reply())
        pending = read_request(fuse, 10)
        hp.check(pending is not None and pending[0] == FUSE_STATFS, f"request {pending}")

        took, body = scrape()
        hp.log(f"second scrape took {took:.2f} s")
        hp.check(took < TIMEOUT - 1, f"second scrape waited {took:.2f} s for the hung mount again")
        hp.check(series(body, "node_filesystem_device_error", mnt) == 1, "hung mount not in error")
        hp.check(read_request(fuse, 0.5) is None, "the hung mount was asked again")

        # The call returns; the next scrapes ask again and get the figures.
        reply(fuse, pending[1], statfs_reply())
        deadline = time.monotonic() + 20
        while True:
            c = hp.Conn(timeout=30)
            c.send(hp.request_bytes("GET", "/metrics"))
            req = read_request(fuse, 2)
            if req is not None:
                hp.check(req[0] == FUSE_STATFS, f"request {req}")
                reply(fuse, req[1], statfs_reply())
            resp = c.read_response()
            c.close()
            body = resp.body.decode()
            if series(body, "node_filesystem_device_error", mnt) == 0:
                break
            hp.check(time.monotonic() < deadline, "the mount never came back")
        hp.check(series(body, "node_filesystem_size_bytes", mnt) == BLOCKS * BSIZE,
                 f"size after the call returned:\n{body}")
        text = service.text()
        hp.check("filesystem: statfs " + mnt + " has not returned after 5s" in text,
                 f"no line about the hung mount:\n{text[-3000:]}")
        hp.check("filesystem: statfs " + mnt + " returned after" in text, "no line about the return")
    finally:
        if service is not None:
            service.stop()
        libc.umount2(mnt.encode(), MNT_DETACH)
        os.close(fuse)
        os.rmdir(mnt)


if __name__ == "__main__":
    # In a mount namespace of its own: the FUSE mount never reaches the machine's.
    hp.run(main, 120, mount=True)
