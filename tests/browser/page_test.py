"""The live page in a real browser: headless Chromium, driven through Selenium, against the real
binary in a network namespace of the test's own.

The page loads and shows this host's total memory as /proc/meminfo gives it and its CPU count as
/proc/stat lists the CPUs; a core the test keeps busy shows as busy within seconds; the charts
draw; nothing is written to the console; every request the browser makes goes to the service and
none to /; a phone-wide window needs no sideways scrolling; and when the service goes away the
page says so, then recovers when it is back (reading a proc tree whose interface is named in
markup, which the page shows as text). Screenshots at 1280 and 375 pixels, light and dark,
go to the directory named by the second argument (HP_PAGE_SETTLE_SECONDS waits longer before
them, for fuller charts).

Usage: PYTHONPATH=tests/harness page_test.py path/to/hostpulse screenshot-dir
Chromium and chromedriver are found on PATH or through HP_CHROMIUM and HP_CHROMEDRIVER.
"""

import json
import os
import re
import shutil
import sys
import tempfile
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


def cpu_names():
    with open("/proc/stat") as f:
        return [line.split()[0][3:] for line in f if re.match(r"cpu\d+ ", line)]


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


def check_page(driver, svc):
    # Figures: the first scrape gives memory, the second the first CPU share.
    memory = wait_for("memory figure", 15, lambda: figure(driver, "#memory .detail data"))
    total = meminfo_total_bytes()
    hp.check(memory[0] == str(total), f"memory total {memory[0]}, /proc/meminfo says {total}")
    shown = re.fullmatch(r"([\d.]+)\xa0GiB", memory[1])
    hp.check(shown is not None, f"memory total shown as {memory[1]!r}")
    hp.check(abs(float(shown[1]) - total / 2**30) <= 0.05,
             f"memory total {memory[1]!r} for {total}")

    cpus = cpu_names()
    wait_for("CPU figure", 15, lambda: (figure(driver, "#cpu .big") or [""])[0])
    detail = driver.find_element("css selector", "#cpu .detail").text
    hp.check(f"all {len(cpus)} CPU" in detail, f"CPU detail {detail!r} for {len(cpus)} CPUs")
    cells = driver.execute_script(
        "return [...document.querySelectorAll('#cpus .cell .name')].map(e => e.textContent)")
    hp.check(cells == [f"CPU {c}" for c in sorted(cpus, key=int)], f"CPU cells {cells}")

    # A core kept busy shows as busy. The core is the one least busy over three updates, so that
    # on a loaded machine it is still the burn that shows.
    cores = sorted(os.sched_getaffinity(0))
    shares = {c: 0.0 for c in cores}
    for _ in range(3):
        shown = driver.find_element("css selector", "#updated").text
        wait_for("an update", 5,
                 lambda: driver.find_element("css selector", "#updated").text != shown)
        for c in cores:
            shares[c] += (cpu_cell_value(driver, c) or 0.0) / 3
    core = min(cores, key=shares.get)
    before = shares[core]
    burner = hp.spawn([sys.executable, "-c",
                       f"import os, time\nos.sched_setaffinity(0, {{{core}}})\n"
                       f"end = time.monotonic() + {BURN_SECONDS}\n"
                       "while time.monotonic() < end: pass\n"])
    try:
        busy = wait_for(f"CPU {core} busy", 10,
                        lambda: (v := cpu_cell_value(driver, core)) is not None and v >= 90 and v)
    finally:
        hp.end(burner)
    hp.log(f"CPU {core}: {before:.1f}% on average before the burn, {busy:.1f}% during it")

    # The charts draw their lines, which grow by a few pixels a second.
    charts = ["#cpu .chart", "#memory .chart", "#load .chart", "#cpus .cell:last-child .chart"]
    for selector in charts:
        wait_for(f"{selector} drawn", 15,
                 lambda: driver.execute_script(COLOURED_PIXELS, selector) > 10)

    # Every file system and interface the scrape names has its card; so does the host name once
    # the scrape carries node_uname_info.
    metrics = hp.Conn().request(target="/metrics").body.decode()
    mounts = set(re.findall(r'^node_filesystem_size_bytes\{[^}]*mountpoint="([^"]*)"', metrics,
                            re.M))
    devices = set(re.findall(r'^node_network_receive_bytes_total\{device="([^"]*)"', metrics, re.M))
    cards = [card_titles(driver, "filesystems"), card_titles(driver, "network")]
    hp.check(set(cards[0]) == mounts, f"file system cards {cards[0]}, scrape {sorted(mounts)}")
    hp.check(set(cards[1]) == devices, f"interface cards {cards[1]}, scrape {sorted(devices)}")
    uname = re.search(r'^node_uname_info\{[^}]*nodename="([^"]*)"', metrics, re.M)
    host = driver.find_element("css selector", "#host").text
    if uname:
        hp.check(host == uname[1], f"host name {host!r}, scrape {uname[1]!r}")


# An interface whose name is markup, with the characters a label value escapes.
ODD_INTERFACE = '<b id="odd">"x" \\y</b>'


def proc_with_odd_interface():
    """A proc tree that is /proc, but for a net/dev listing ODD_INTERFACE alone."""
    root = tempfile.mkdtemp(prefix="hp-proc-")
    for name in os.listdir("/proc"):
        if name != "net" and (name == "1" or not name.isdigit()):  # init's mounts, not the rest
            os.symlink(f"/proc/{name}", os.path.join(root, name))
    os.mkdir(os.path.join(root, "net"))
    for name in os.listdir("/proc/net"):
        if name != "dev":
            os.symlink(f"/proc/net/{name}", os.path.join(root, "net", name))
    with open(os.path.join(root, "net", "dev"), "w") as f:
        f.write("Inter-|   Receive                                                |  Transmit\n"
                " face |bytes    packets errs drop fifo frame compressed multicast|bytes    "
                "packets errs drop fifo colls carrier compressed\n"
                f"{ODD_INTERFACE}: 1000 10 0 0 0 0 0 0 2000 20 0 0 0 0 0 0\n")
    return root


def card_titles(driver, group="network"):
    return driver.execute_script(
        "return [...document.querySelectorAll(`#${arguments[0]} h3`)].map(e => e.textContent)",
        group)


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
    proc = proc_with_odd_interface()
    try:
        svc = hp.Service(binary, env={"HOST_PROC": proc})
        updated = driver.find_element("css selector", "#updated").text
        wait_for("recovery", 10, lambda: driver.execute_script(
            "return document.getElementById('offline').hidden") and
            driver.find_element("css selector", "#updated").text != updated)
        wait_for("CPU figure after the restart", 10,
                 lambda: (figure(driver, "#cpu .big") or [""])[0])
        wait_for("the odd interface's card", 10, lambda: ODD_INTERFACE in card_titles(driver))
        hp.check(driver.execute_script("return document.getElementById('odd')") is None,
                 f"an interface name became markup: {card_titles(driver)}")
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
    svc = hp.Service(binary)
    services = [svc]
    profile = tempfile.mkdtemp(prefix="hp-chromium-")
    driver = start_browser(profile)
    try:
        driver.get(PAGE)
        check_page(driver, svc)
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
        driver.quit()
        shutil.rmtree(profile, ignore_errors=True)


if __name__ == "__main__":
    hp.run(main, time_limit=200 + SETTLE_SECONDS, args=("hostpulse binary", "screenshot dir"))
