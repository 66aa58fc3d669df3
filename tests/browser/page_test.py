"""The live page in a real browser: headless Chromium, driven through Selenium, against the real
binary in a network namespace of the test's own.

The page loads and shows this host's name and kernel as uname gives them, its total memory as
/proc/meminfo gives it and its CPU count as /proc/stat lists the CPUs; each CPU's figure follows
/proc/stat, and a core the test keeps busy shows as busier when it had room; every file system and
interface of the scrape has one entry (the test mounts a few tmpfs of its own, one with a space in
its name and one mounted over, and sends over a veth pair of its own); the charts draw; nothing is
written to the console; every request the browser makes goes to the service and none to /; a
phone-wide window needs no sideways scrolling; and when the service goes away the page says so,
then recovers when it is back (reading a proc tree whose interface is named in markup, which the
page shows as text). Screenshots at 1280 and 375 pixels, light and dark,
go to the directory named by the second argument (HP_PAGE_SETTLE_SECONDS waits longer before
them, for fuller charts).

Usage: PYTHONPATH=tests/harness page_test.py path/to/hostpulse screenshot-dir
Chromium and chromedriver are found on PATH or through HP_CHROMIUM and HP_CHROMEDRIVER.
"""

import json
import os
import re
import shutil
import socket
import subprocess
import sys
import tempfile
import threading
import time

import hostpulse_harness as hp

ORIGIN = f"http://127.0.0.1:{hp.PORT}"
PAGE = ORIGIN + "/ui"
BURN_SECONDS = 20  # the busy core's own bound; the test stops it sooner
# More history in the charts before the screenshots, for a picture of the page (at most 300).
SETTLE_SECONDS = min(hp.env_int("HP_PAGE_SETTLE_SECONDS", 0), 300)


def find_program(setting, names):
    value = os.environ.get(setting, "")
    if value:
        return value if os.access(value, os.X_OK) else None
    for name in names:
        path = shutil.which(name)
        if path:
            return path
    return None


def start_browser(profile):
    try:
        from selenium import webdriver
        from selenium.webdriver.chrome.service import Service as DriverService
    except ImportError:
        hp.skip("python3-selenium is not installed")
    chromium = find_program("HP_CHROMIUM", ["chromium", "chromium-browser", "google-chrome"])
    driver_path = find_program("HP_CHROMEDRIVER", ["chromedriver"])
    if chromium is None or driver_path is None:
        hp.skip("chromium or chromedriver is missing (Debian packages chromium, chromium-driver)")
    options = webdriver.ChromeOptions()
    options.binary_location = chromium
    for arg in ["--headless", "--disable-gpu", "--disable-quic", "--no-first-run",
                "--disable-background-networking", "--disable-component-update",
                "--disable-sync", "--disable-dev-shm-usage", "--hide-scrollbars",
                f"--user-data-dir={profile}",
                "--window-size=1280,900"]:
        options.add_argument(arg)
    if os.geteuid() == 0:
        options.add_argument("--no-sandbox")  # Chromium refuses to start its sandbox as root
    options.set_capability("goog:loggingPrefs", {"browser": "ALL", "performance": "ALL"})
    return webdriver.Chrome(service=DriverService(executable_path=driver_path), options=options)


def wait_for(what, timeout, probe, interval=0.2):
    """Polls `probe` until it returns something true; fails naming `what` after `timeout` s."""
    deadline = time.monotonic() + timeout
    while True:
        value = probe()
        if value:
            return value
        if time.monotonic() > deadline:
            raise hp.Failure(f"{what}: not within {timeout} s")
        time.sleep(interval)


def meminfo_total_bytes():
    with open("/proc/meminfo") as f:
        for line in f:
            if line.startswith("MemTotal:"):
                return int(line.split()[1]) * 1024
    raise hp.Failure("no MemTotal in /proc/meminfo")


def cpu_times():
    """CPU name to (all time, idle time) in ticks, from /proc/stat. All time is the eight modes
    node_cpu_seconds_total has (guest time is already in user time)."""
    times = {}
    with open("/proc/stat") as f:
        for line in f:
            if re.match(r"cpu\d+ ", line):
                fields = line.split()
                ticks = [int(n) for n in fields[1:9]]
                times[fields[0][3:]] = (sum(ticks), ticks[3])
    return times


def busy_share(before, after):
    all_ticks, idle = after[0] - before[0], after[1] - before[1]
    return 100.0 * (all_ticks - idle) / all_ticks if all_ticks > 0 else 0.0


# Pixels of a chart's canvas drawn in colour, line or fill: the series, not the grey grid and
# labels.
COLOURED_PIXELS = """
const canvas = document.querySelector(arguments[0] + ' canvas');
if (!canvas) return -1;
const {data} = canvas.getContext('2d').getImageData(0, 0, canvas.width, canvas.height);
let n = 0;
for (let i = 0; i < data.length; i += 4) {
  const hi = Math.max(data[i], data[i + 1], data[i + 2]);
  const lo = Math.min(data[i], data[i + 1], data[i + 2]);
  if (data[i + 3] > 0 && hi - lo > 60) n++;
}
return n;
"""

AFTER_LAYOUT = """
const done = arguments[arguments.length - 1];
requestAnimationFrame(() => requestAnimationFrame(() => done(true)));
"""


def figure(driver, selector):
    """(value attribute, text) of a <data> figure, or None while it is absent."""
    return driver.execute_script(
        "const e = document.querySelector(arguments[0]);"
        "return e ? [e.value, e.textContent] : null;", selector)


def cpu_cell_value(driver, cpu):
    value = driver.execute_script("""
        for (const cell of document.querySelectorAll('#cpus .cell')) {
          if (cell.querySelector('.name').textContent === 'CPU ' + arguments[0])
            return cell.querySelector('data').value;
        }
        return null;""", cpu)
    return float(value) if value else None


def requests_made(driver):
    """(URL, URL of the document that asked) of every request the browser sent."""
    made = []
    for entry in driver.get_log("performance"):
        message = json.loads(entry["message"])["message"]
        if message.get("method") == "Network.requestWillBeSent":
            params = message["params"]
            made.append((params["request"]["url"], params.get("documentURL", "")))
    return made


def set_viewport(driver, width, height):
    # Exact viewport sizes, whatever window decorations the browser adds.
    driver.execute_cdp_cmd("Emulation.setDeviceMetricsOverride", {
        "width": width, "height": height, "deviceScaleFactor": 1, "mobile": False})
    driver.execute_async_script(AFTER_LAYOUT)


def screenshot(driver, path, width, dark):
    driver.execute_cdp_cmd("Emulation.setEmulatedMedia", {
        "features": [{"name": "prefers-color-scheme", "value": "dark" if dark else "light"}]})
    set_viewport(driver, width, 900)
    height = min(driver.execute_script("return document.documentElement.scrollHeight"), 8000)
    set_viewport(driver, width, height)
    driver.save_screenshot(path)
    hp.log(f"screenshot {path} ({width}x{height}, {'dark' if dark else 'light'})")


def check_no_sideways_scrolling(driver, width):
    set_viewport(driver, width, 800)
    inner, scroll = driver.execute_script(
        "return [window.innerWidth, document.documentElement.scrollWidth]")
    hp.check(scroll <= inner, f"at {width} px the page is {scroll} px wide")


def console_errors(driver):
    """Errors and warnings of the page: its script, the console, the security policy, the network.
    Chromium's notes on the test's own canvas reads ("rendering") and on its start page are not
    the page's."""
    return [e for e in driver.get_log("browser")
            if e["level"] == "SEVERE" or (e["level"] == "WARNING" and e["source"] in (
                "javascript", "console-api", "security", "network", "violation"))]


def core_over_updates(driver, core, updates=4):
    """(mean of the page's figures for `core` over the next `updates` updates, its busy share by
    /proc/stat over the same span). The spans differ only by how long the page takes to show an
    update, at either end."""
    def next_update():
        shown = driver.find_element("css selector", "#updated").text
        wait_for("an update", 10,
                 lambda: driver.find_element("css selector", "#updated").text != shown, 0.05)
    next_update()
    start = cpu_times()[core]
    figures = []
    for _ in range(updates):
        next_update()
        figures.append(cpu_cell_value(driver, core) or 0.0)
    return sum(figures) / len(figures), busy_share(start, cpu_times()[core])


def check_busy_core(driver):
    """Each CPU's figure follows /proc/stat, before and while the test keeps one core busy; when
    that core had room, its figure rises. On a machine already busy on every core the rise
    cannot show, and only the following is checked."""
    cores = sorted(os.sched_getaffinity(0))
    before = cpu_times()
    time.sleep(1)
    after = cpu_times()
    core = min(cores, key=lambda c: busy_share(before[str(c)], after[str(c)]))
    shown, real = core_over_updates(driver, str(core))
    burner = hp.spawn([sys.executable, "-c",
                       f"import os, time\nos.sched_setaffinity(0, {{{core}}})\n"
                       f"end = time.monotonic() + {BURN_SECONDS}\n"
                       "while time.monotonic() < end: pass\n"])
    try:
        time.sleep(1.5)  # the update that straddles the start is neither before nor during
        shown_busy, real_busy = core_over_updates(driver, str(core))
    finally:
        hp.end(burner)
    hp.log(f"CPU {core}: page {shown:.1f}%, /proc/stat {real:.1f}% before the burn; "
           f"page {shown_busy:.1f}%, /proc/stat {real_busy:.1f}% during it")
    for what, page, proc in (("before", shown, real), ("during", shown_busy, real_busy)):
        hp.check(abs(page - proc) <= 20,
                 f"CPU {core} {what} the burn: the page says {page:.1f}%, /proc/stat {proc:.1f}%")
    if real_busy - real >= 30:
        hp.check(shown_busy - shown >= 15,
                 f"CPU {core} went from {real:.1f}% to {real_busy:.1f}% busy, the page from "
                 f"{shown:.1f}% to {shown_busy:.1f}%")
    else:
        hp.log(f"CPU {core} had no room to get busier: only its figures were compared")


def check_page(driver, mounts):
    # Figures: the first scrape gives memory, the second the first CPU share.
    memory = wait_for("memory figure", 15, lambda: figure(driver, "#memory .detail data"))
    total = meminfo_total_bytes()
    hp.check(memory[0] == str(total), f"memory total {memory[0]}, /proc/meminfo says {total}")
    shown = re.fullmatch(r"([\d.]+)\xa0GiB", memory[1])
    hp.check(shown is not None, f"memory total shown as {memory[1]!r}")
    hp.check(abs(float(shown[1]) - total / 2**30) <= 0.05,
             f"memory total {memory[1]!r} for {total}")

    cpus = sorted(cpu_times(), key=int)
    wait_for("CPU figure", 15, lambda: (figure(driver, "#cpu .big") or [""])[0])
    detail = driver.find_element("css selector", "#cpu .detail").text
    hp.check(f"all {len(cpus)} CPU" in detail, f"CPU detail {detail!r} for {len(cpus)} CPUs")
    cells = driver.execute_script(
        "return [...document.querySelectorAll('#cpus .cell .name')].map(e => e.textContent)")
    hp.check(cells == [f"CPU {c}" for c in cpus], f"CPU cells {cells}")
    check_busy_core(driver)
    # The charts draw their lines, which grow by a few pixels a second.
    charts = ["#cpu .chart", "#memory .chart", "#load .chart", "#cpus .cell:last-child .chart"]
    for selector in charts:
        wait_for(f"{selector} drawn", 15,
                 lambda: driver.execute_script(COLOURED_PIXELS, selector) > 10)

    # Host name, kernel and system as uname and os-release say.
    uname = os.uname()
    host = driver.find_element("css selector", "#host").text
    hp.check(host == uname.nodename, f"host name {host!r}, uname says {uname.nodename!r}")
    about = driver.find_element("css selector", "#about").text.split(" \xb7 ")
    kernel = f"{uname.sysname} {uname.release} {uname.machine}"
    hp.check(kernel in about, f"kernel {about}, uname says {kernel!r}")
    system = os_pretty_name()
    hp.check(system is None or system in about, f"system {about}, os-release says {system!r}")

    # Every file system and interface of the scrape has one entry; the stacked mount point's
    # is the mount on top.
    metrics = hp.Conn().request(target="/metrics").body.decode()
    for group, family, label in (("filesystems", "node_filesystem_size_bytes", "mountpoint"),
                                 ("network", "node_network_receive_bytes_total", "device")):
        scraped = set(re.findall(rf'^{family}\{{[^}}]*{label}="([^"]*)"', metrics, re.M))
        titles = entry_titles(driver, group)
        hp.check(len(titles) == len(set(titles)) and set(titles) == scraped,
                 f"{group}: the page lists {titles}, the scrape {sorted(scraped)}")
    titles = entry_titles(driver, "filesystems")
    hp.check(set(mounts.values()) <= set(titles), f"file systems {titles}, mounted {mounts}")
    stacked = fs_detail(driver, mounts["stacked"])
    hp.check("of 48.0\xa0MiB" in stacked and stacked.endswith("tmpfs on hp-over"),
             f"{mounts['stacked']}: {stacked!r}")
    hp.check(set(VETH) <= set(entry_titles(driver, "network")),
             f"interfaces {entry_titles(driver, 'network')}, made {VETH}")
    wait_for("traffic on the veth pair", 10, lambda: all(
        float(interface_rate(driver, d) or 0) > 0 for d in VETH))


def os_pretty_name():
    for path in ("/etc/os-release", "/usr/lib/os-release"):
        try:
            with open(path) as f:
                for line in f:
                    if line.startswith("PRETTY_NAME="):
                        return line.split("=", 1)[1].strip().strip("\"'")
        except FileNotFoundError:
            pass
    return None


def entry_titles(driver, group):
    """Names of the entries of group "filesystems" or "network", in the page's order."""
    return driver.execute_script(
        "return [...document.querySelectorAll(`#${arguments[0]} :is(h3, .name)`)]"
        ".map(e => e.textContent)", group)


def fs_detail(driver, mountpoint):
    return driver.execute_script("""
        for (const cell of document.querySelectorAll('#filesystems .cell'))
          if (cell.querySelector('.name').textContent === arguments[0])
            return cell.querySelector('.detail').textContent;
        return '';""", mountpoint)


def interface_rate(driver, device):
    """The value of an interface's figure (bytes a second, both ways), or None."""
    return driver.execute_script("""
        for (const card of document.querySelectorAll('#network .card'))
          if (card.querySelector('h3').textContent === arguments[0])
            return card.querySelector('data').value;
        return null;""", device)


def mount_fixture(top):
    """tmpfs mounts under `top`, in the test's own mount namespace: one plain, one whose name has
    a space (the mount table writes it escaped), one mounted over by another of another size.
    Returns the mount points by role."""
    mounts = {"plain": f"{top}/data", "space": f"{top}/media library",
              "stacked": f"{top}/stacked"}
    for where in mounts.values():
        os.mkdir(where)
    for device, where, size in (("hp-data", mounts["plain"], "64m"),
                                ("hp-media", mounts["space"], "32m"),
                                ("hp-under", mounts["stacked"], "16m"),
                                ("hp-over", mounts["stacked"], "48m")):
        hp.command(["mount", "-t", "tmpfs", "-o", f"size={size}", device, where])
    return mounts


def unmount_under(top):
    with open("/proc/self/mounts") as f:
        points = [re.sub(r"\\([0-7]{3})", lambda m: chr(int(m[1], 8)), line.split()[1])
                  for line in f]
    for where in reversed(points):
        if where.startswith(top + "/"):
            subprocess.run(["umount", "--lazy", where], stderr=subprocess.DEVNULL)


VETH = ("hp-a", "hp-b")


def veth_pair(stop):
    """A veth pair in the test's own network namespace with a stream of datagrams from hp-a to
    hp-b (loopback is not in the scrape), sent until `stop` is set."""
    a, b = VETH
    hp.command(["ip", "link", "add", a, "type", "veth", "peer", "name", b])
    for dev in VETH:
        hp.command(["ip", "link", "set", dev, "up"])
    hp.command(["ip", "addr", "add", "10.213.0.1/30", "dev", a])
    mac = json.loads(hp.command(["ip", "-j", "link", "show", b]))[0]["address"]
    hp.command(["ip", "neigh", "add", "10.213.0.2", "lladdr", mac, "dev", a, "nud", "permanent"])

    def send():
        with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
            while not stop.wait(0.02):
                s.sendto(b"x" * 1000, ("10.213.0.2", 9))
    threading.Thread(target=send, daemon=True).start()


# An interface whose name is markup, with the characters a label value escapes.
ODD_INTERFACE = '<b id="odd">"x" \\y</b>'
ODD_NET_DEV = ("Inter-|   Receive                                                |  Transmit\n"
               " face |bytes    packets errs drop fifo frame compressed multicast|bytes    "
               "packets errs drop fifo colls carrier compressed\n"
               f"{ODD_INTERFACE}: 1000 10 0 0 0 0 0 0 2000 20 0 0 0 0 0 0\n")


def proc_tree(net_dev=None):
    """A proc tree that is /proc, but for PID 1, which is this test (so the mount table is that of
    its own mount namespace), and, with `net_dev`, a net/dev of that text."""
    root = tempfile.mkdtemp(prefix="hp-proc-")
    os.symlink(f"/proc/{os.getpid()}", os.path.join(root, "1"))
    for name in os.listdir("/proc"):
        if not name.isdigit() and not (net_dev and name == "net"):
            os.symlink(f"/proc/{name}", os.path.join(root, name))
    if net_dev:
        os.mkdir(os.path.join(root, "net"))
        for name in os.listdir("/proc/net"):
            if name != "dev":
                os.symlink(f"/proc/net/{name}", os.path.join(root, "net", name))
        with open(os.path.join(root, "net", "dev"), "w") as f:
            f.write(net_dev)
    return root


def check_restart(driver, binary, svc, shots):
    svc.stop()
    offline = wait_for("the message that the service stopped answering", 10,
                       lambda: driver.execute_script("const e = document.getElementById('offline');"
                                                     "return !e.hidden && e.textContent"))
    hp.log(f"while stopped: {offline}")
    screenshot(driver, os.path.join(shots, "page-375-stopped.png"), 375, False)
    outage = console_errors(driver)
    # It comes back reading a proc tree whose one interface is named in markup: the page shows
    # the name as text.
    proc = proc_tree(ODD_NET_DEV)
    try:
        svc = hp.Service(binary, env={"HOST_PROC": proc})
        updated = driver.find_element("css selector", "#updated").text
        wait_for("recovery", 10, lambda: driver.execute_script(
            "return document.getElementById('offline').hidden") and
            driver.find_element("css selector", "#updated").text != updated)
        wait_for("CPU figure after the restart", 10,
                 lambda: (figure(driver, "#cpu .big") or [""])[0])
        wait_for("the odd interface's card", 10, lambda: ODD_INTERFACE in entry_titles(driver, "network"))
        hp.check(driver.execute_script("return document.getElementById('odd')") is None,
                 f"an interface name became markup: {entry_titles(driver, 'network')}")
        wait_for("the odd interface's rate", 10, lambda: driver.execute_script("""
            for (const card of document.querySelectorAll('#network .card'))
              if (card.querySelector('h3').textContent === arguments[0])
                return card.querySelector('data').textContent;""", ODD_INTERFACE) == "0\xa0B/s")
    finally:
        shutil.rmtree(proc, ignore_errors=True)
    # The browser reports each refused connection itself; nothing else may appear meanwhile.
    for entry in outage + console_errors(driver):
        hp.check(entry["source"] == "network" and f"{ORIGIN}/metrics" in entry["message"],
                 f"console while the service was away: {entry}")
    return svc


def main(binary, shots):
    os.makedirs(shots, exist_ok=True)
    top = tempfile.mkdtemp(prefix="hp-page-")
    stop = threading.Event()
    proc = proc_tree()
    profile = tempfile.mkdtemp(prefix="hp-chromium-")
    driver = None
    try:
        mounts = mount_fixture(top)
        veth_pair(stop)
        svc = hp.Service(binary, env={"HOST_PROC": proc})
        services = [svc]
        driver = start_browser(profile)
        driver.get(PAGE)
        check_page(driver, mounts)
        for width in (360, 375):
            check_no_sideways_scrolling(driver, width)
        time.sleep(SETTLE_SECONDS)
        for width in (1280, 375):
            for dark in (False, True):
                name = f"page-{width}{'-dark' if dark else ''}.png"
                screenshot(driver, os.path.join(shots, name), width, dark)
        console = console_errors(driver)
        hp.check(console == [], f"console: {console}")

        svc = check_restart(driver, binary, svc, shots)
        services.append(svc)
        console = console_errors(driver)
        hp.check(console == [], f"console after the restart: {console}")

        # Whatever asked (the page, or the browser's own start page before it), nothing went to
        # another host; and everything the page asked for came from its origin.
        made = requests_made(driver)
        foreign = [u for u, doc in made if (doc.startswith(ORIGIN + "/") or
                                             re.match(r"(https?|wss?|ftp):", u))
                   and not u.startswith(ORIGIN + "/")]
        hp.check(not foreign, f"requests beyond {ORIGIN}: {foreign}")
        urls = [u for u, _ in made if u.startswith(ORIGIN + "/")]
        paths = {re.sub(r"^[a-z]+://[^/]+", "", u) for u in urls}
        hp.check("/" not in paths, "the page requested /")
        hp.check("/metrics" in paths, f"the page never read /metrics: {sorted(paths)}")
        # The service saw them too, each with an access line.
        seen = {e["uri"] for s in services for e in hp.access_lines(s.snapshot())}
        hp.check(paths <= seen, f"requests without an access line: {sorted(paths - seen)}")
        hp.log(f"{len(urls)} requests, all to {ORIGIN}: {sorted(paths)}")
    finally:
        stop.set()
        if driver:
            driver.quit()
        # The mounts end with the test's namespace, but the directories under them are the
        # machine's: they go once nothing is mounted on them.
        unmount_under(top)
        for path in (top, proc, profile):
            shutil.rmtree(path, ignore_errors=True)


if __name__ == "__main__":
    hp.run(main, time_limit=200 + SETTLE_SECONDS, args=("hostpulse binary", "screenshot dir"),
           mount=True)
