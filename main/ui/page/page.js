// The live page: reads /metrics once a second, keeps the last five minutes in memory and shows
// each figure as text and as a short chart.
//
// It reads /metrics and never /: the document of / measures its CPU share and network rates
// against the previous request to /, whoever made it, so a page polling / every second would
// shorten every other client's window to a second. /metrics carries the raw counters and keeps
// no state between scrapes; the page takes its own rates from two scrapes in a row.
//
// Figures appear as their families appear in the scrape, so the page shows what this hostpulse
// exports and grows with it. Everything the scrape says goes into the page as text, never as
// markup.
"use strict";

(() => {
  const kIntervalMs = 1000;
  const kTimeoutMs = 4000;
  const kWindowSeconds = 300;

  // ---- the exposition format ----

  // Label values as the text format writes them: \\, \" and \n escaped.
  function readLabels(line, start, labels) {
    let i = start;
    for (;;) {
      while (line[i] === " " || line[i] === ",") i++;
      if (line[i] === "}") return i + 1;
      const eq = line.indexOf("=", i);
      if (eq < 0 || line[eq + 1] !== '"') return -1;
      const name = line.slice(i, eq).trim();
      let value = "";
      for (i = eq + 2; i < line.length && line[i] !== '"'; i++) {
        if (line[i] === "\\" && i + 1 < line.length) {
          i++;
          value += line[i] === "n" ? "\n" : line[i];
        } else {
          value += line[i];
        }
      }
      if (i >= line.length) return -1;
      labels[name] = value;
      i++;
    }
  }

  // Family name to its series, each { labels, value }.
  function parseExposition(text) {
    const families = new Map();
    for (const line of text.split("\n")) {
      if (line === "" || line[0] === "#") continue;
      let i = 0;
      while (i < line.length && line[i] !== "{" && line[i] !== " ") i++;
      const name = line.slice(0, i);
      const labels = {};
      if (line[i] === "{") {
        i = readLabels(line, i + 1, labels);
        if (i < 0) continue;
      }
      const value = Number(line.slice(i).trim().split(/\s+/)[0].replace("Inf", "Infinity"));
      if (name === "" || Number.isNaN(value)) continue;
      if (!families.has(name)) families.set(name, []);
      families.get(name).push({ labels, value });
    }
    return families;
  }

  // ---- one scrape as a sample ----

  function readSample(families, at) {
    const series = (name) => families.get(name) || [];
    const one = (name) => {
      const s = families.get(name);
      return s && s.length > 0 && Number.isFinite(s[0].value) ? s[0].value : null;
    };
    const sample = { at, hostTime: one("node_time_seconds") };

    const cpus = new Map();
    for (const { labels, value } of series("node_cpu_seconds_total")) {
      const c = cpus.get(labels.cpu) || { all: 0, idle: 0 };
      c.all += value;
      if (labels.mode === "idle") c.idle += value;
      cpus.set(labels.cpu, c);
    }
    sample.cpus = cpus;

    const total = one("node_memory_MemTotal_bytes");
    let available = one("node_memory_MemAvailable_bytes");
    if (available === null && total !== null) {
      // Kernels before 3.14 have no MemAvailable: count free, buffers and page cache instead.
      available = ["MemFree", "Buffers", "Cached"]
        .map((k) => one(`node_memory_${k}_bytes`) || 0)
        .reduce((a, b) => a + b, 0);
    }
    sample.memory = total === null ? null : { total, used: Math.max(0, total - available) };
    const swapTotal = one("node_memory_SwapTotal_bytes");
    const swapFree = one("node_memory_SwapFree_bytes");
    sample.swap = swapTotal === null
      ? null
      : { total: swapTotal, used: Math.max(0, swapTotal - (swapFree || 0)) };

    const loads = ["node_load1", "node_load5", "node_load15"].map(one);
    sample.load = loads.every((l) => l !== null) ? loads : null;

    const boot = one("node_boot_time_seconds");
    sample.uptime = boot !== null && sample.hostTime !== null ? sample.hostTime - boot : null;

    const net = new Map();
    const traffic = (name, key) => {
      for (const { labels, value } of series(name)) {
        const d = net.get(labels.device) || { rx: null, tx: null };
        d[key] = value;
        net.set(labels.device, d);
      }
    };
    traffic("node_network_receive_bytes_total", "rx");
    traffic("node_network_transmit_bytes_total", "tx");
    sample.net = net;

    const fs = new Map();
    const mount = (labels) => {
      if (!fs.has(labels.mountpoint)) {
        fs.set(labels.mountpoint, {
          device: labels.device, fstype: labels.fstype, size: null, free: null, avail: null,
          error: false, readonly: false,
        });
      }
      return fs.get(labels.mountpoint);
    };
    for (const [name, key] of [["size", "size"], ["free", "free"], ["avail", "avail"]]) {
      for (const { labels, value } of series(`node_filesystem_${name}_bytes`)) {
        mount(labels)[key] = value;
      }
    }
    for (const { labels, value } of series("node_filesystem_device_error")) {
      mount(labels).error = value === 1;
    }
    for (const { labels, value } of series("node_filesystem_readonly")) {
      mount(labels).readonly = value === 1;
    }
    sample.fs = fs;

    const uname = series("node_uname_info")[0];
    sample.uname = uname ? uname.labels : null;
    const os = series("node_os_info")[0];
    sample.os = os ? os.labels : null;

    sample.failed = [];
    for (const name of ["node_scrape_collector_success", "hostpulse_scrape_collector_success"]) {
      for (const { labels, value } of series(name)) {
        if (value === 0 && !sample.failed.includes(labels.collector)) {
          sample.failed.push(labels.collector);
        }
      }
    }
    return sample;
  }

  // Busy share in percent between two readings of one CPU (or their sums): all time that was not
  // idle. Null when the counters did not move forward (a restart of the host, a CPU gone).
  function busyPercent(a, b) {
    if (!a || !b) return null;
    const all = b.all - a.all;
    const idle = b.idle - a.idle;
    if (!(all > 0) || idle < 0) return null;
    return Math.min(100, Math.max(0, ((all - idle) / all) * 100));
  }

  function sumCpus(cpus) {
    const s = { all: 0, idle: 0 };
    for (const c of cpus.values()) {
      s.all += c.all;
      s.idle += c.idle;
    }
    return s;
  }

  // Bytes per second between two counter readings; null across a reset.
  function rate(a, b, seconds) {
    if (a === null || b === null || !(seconds > 0) || b < a) return null;
    return (b - a) / seconds;
  }

  // ---- formatting ----

  const kUnits = ["B", "KiB", "MiB", "GiB", "TiB", "PiB", "EiB"];
  function bytes(n) {
    let i = 0;
    while (Math.abs(n) >= 1024 && i < kUnits.length - 1) {
      n /= 1024;
      i++;
    }
    if (i > 0 && Math.abs(n) >= 1023.95 && i < kUnits.length - 1) {
      n /= 1024;
      i++;
    }
    return `${i === 0 ? Math.round(n) : n.toFixed(1)}\u00a0${kUnits[i]}`;
  }
  const perSecond = (n) => `${bytes(n)}/s`;
  const percent = (n) => `${n.toFixed(1)}%`;
  const pad = (n) => String(n).padStart(2, "0");
  function duration(seconds) {
    const s = Math.floor(seconds);
    const days = Math.floor(s / 86400);
    const hours = Math.floor((s % 86400) / 3600);
    const clock = `${pad(hours)}:${pad(Math.floor((s % 3600) / 60))}:${pad(s % 60)}`;
    return days > 0 ? `${days} day${days === 1 ? "" : "s"} ${clock}` : clock;
  }
  const clockTime = (seconds) => new Date(seconds * 1000).toLocaleTimeString();
  const minuteTime = (seconds) =>
    new Date(seconds * 1000).toLocaleTimeString([], { hour: "numeric", minute: "2-digit" });

  // ---- the DOM, built with text only ----

  function element(tag, className, text) {
    const e = document.createElement(tag);
    if (className) e.className = className;
    if (text !== undefined) e.textContent = text;
    return e;
  }

  function setFigure(data, value, text) {
    data.value = value === null ? "" : String(value);
    data.textContent = text;
  }

  // "<swatch> label value" keys that name a chart's series in its own colours.
  function setKeys(detail, keys) {
    const parts = [];
    for (const [series, text] of keys) {
      const key = element("span", "key");
      const swatch = element("span", `swatch ${series}`);
      swatch.setAttribute("aria-hidden", "true");
      key.append(swatch, text);
      if (parts.length > 0) parts.push(" ");
      parts.push(key);
    }
    detail.replaceChildren(...parts);
  }

  // ---- charts ----

  const style = () => getComputedStyle(document.documentElement);
  const colour = (name) => () => style().getPropertyValue(`--${name}`).trim();
  let chartEnd = Date.now() / 1000;
  const charts = new Set();

  // Powers of two for byte scales, so their ticks read 512 MiB, 1 GiB, 2 GiB.
  const kBinaryIncrs = Array.from({ length: 64 }, (_, i) => 2 ** i);
  const axisBytes = (n) => bytes(n).replace(/\.0(?=\u00a0)/, "");
  // How each kind of chart labels its value axis.
  const kScales = {
    percent: { values: (u, splits) => splits.map((n) => `${n}%`) },
    bytes: { incrs: kBinaryIncrs, values: (u, splits) => splits.map(axisBytes) },
    rate: { incrs: kBinaryIncrs, values: (u, splits) => splits.map((n) => `${axisBytes(n)}/s`) },
    plain: {},
  };

  // A chart of the last kWindowSeconds in `container`: one line per entry of `lines`
  // ("s1", "s2", ...), the first filled; `scale` is a key of kScales. `small` charts have no axes.
  class Chart {
    constructor(container, { lines, small = false, range, scale = "plain" }) {
      this.container = container;
      this.height = small ? 34 : 120;
      this.data = [[], ...lines.map(() => [])];
      const axis = {
        stroke: colour("muted"),
        grid: { stroke: colour("grid"), width: 1 },
        ticks: { stroke: colour("grid"), width: 1, size: 4 },
        font: "11px system-ui, sans-serif",
      };
      this.plot = new uPlot(
        {
          width: this.width(),
          height: this.height,
          legend: { show: false },
          cursor: { show: false },
          select: { show: false },
          padding: small ? [2, 0, 2, 0] : [8, 12, 0, 0],
          scales: {
            x: { time: true, range: () => [chartEnd - kWindowSeconds, chartEnd] },
            y: { range },
          },
          axes: small
            ? [{ show: false }, { show: false }]
            : [
                { ...axis, size: 26, space: 60, incrs: [60, 120, 300],
                  values: (u, splits) => splits.map(minuteTime) },
                { ...axis, size: 66, space: 28, ...kScales[scale] },
              ],
          series: [
            {},
            ...lines.map((line, i) => ({
              stroke: colour(line),
              fill: i === 0 ? colour(`${line}-fill`) : undefined,
              width: 1.5,
              points: { show: false },
            })),
          ],
        },
        this.data,
        container,
      );
      this.observer = new ResizeObserver(() =>
        this.plot.setSize({ width: this.width(), height: this.height }));
      this.observer.observe(container);
      charts.add(this);
    }

    width() {
      return Math.max(40, Math.floor(this.container.clientWidth));
    }

    // One point per line at `at`; null leaves a gap.
    push(at, values) {
      this.data[0].push(at);
      values.forEach((v, i) => this.data[i + 1].push(v));
      let old = 0;
      while (old < this.data[0].length && this.data[0][old] < at - kWindowSeconds) old++;
      if (old > 0) this.data.forEach((column) => column.splice(0, old));
      this.plot.setData(this.data);
    }

    destroy() {
      this.observer.disconnect();
      this.plot.destroy();
      charts.delete(this);
    }
  }

  const matchDark = window.matchMedia("(prefers-color-scheme: dark)");
  matchDark.addEventListener("change", () => {
    for (const c of charts) c.plot.redraw(false, true);
  });

  const pctRange = () => [0, 100];
  const fromZero = (u, min, max) => [0, max > 0 ? max * 1.15 : 1];

  // A card that has a title, a figure, a detail line and a chart.
  function bindCard(section, chartOptions) {
    return {
      section,
      big: section.querySelector(".big"),
      detail: section.querySelector(".detail"),
      chart: new Chart(section.querySelector(".chart"), chartOptions),
    };
  }

  function newCard(tag, title, chartOptions) {
    const section = element("section", "card");
    section.append(element(tag, "", title));
    const figure = element("p", "figure");
    figure.append(element("data", "big"), " ", element("span", "detail"));
    section.append(figure);
    const chart = element("div", "chart");
    chart.setAttribute("aria-hidden", "true");
    section.append(chart);
    return { section, chartOptions };
  }

  // Cards for things that come and go (CPUs, file systems, interfaces), by key, kept in key order;
  // one not seen for the whole window goes.
  class CardSet {
    constructor(parent, title, make, order) {
      this.parent = parent;
      this.title = title;
      this.make = make;
      this.order = order;
      this.cards = new Map();
    }

    get(key, at) {
      let card = this.cards.get(key);
      if (!card) {
        const { section, chartOptions } = this.make(key);
        this.parent.append(section);
        card = bindCard(section, chartOptions);
        this.cards.set(key, card);
        const keys = [...this.cards.keys()].sort(this.order);
        for (const k of keys) this.parent.append(this.cards.get(k).section);
      }
      card.seen = at;
      return card;
    }

    // Gaps for the keys this scrape lacks.
    finish(at) {
      for (const [key, card] of this.cards) {
        if (card.seen === at) continue;
        if (card.seen < at - kWindowSeconds) {
          card.chart.destroy();
          card.section.remove();
          this.cards.delete(key);
        } else {
          card.chart.push(at, card.chart.data.slice(1).map(() => null));
        }
      }
      if (this.title) this.title.hidden = this.cards.size === 0;
    }
  }

  const byNumber = (a, b) => Number(a) - Number(b) || a.localeCompare(b);
  const byName = (a, b) => a.localeCompare(b);
  // Loopback last: it is rarely the interface one looks for.
  const interfaces = (a, b) => (a === "lo") - (b === "lo") || a.localeCompare(b);

  const $ = (id) => document.getElementById(id);
  const main = $("figures");
  const cpuCard = bindCard($("cpu"), { lines: ["s1"], range: pctRange, scale: "percent" });
  const memoryCard = bindCard($("memory"),
    { lines: ["s1"], range: () => [0, memoryCard.total || 1], scale: "bytes" });
  const swapCard = bindCard($("swap"),
    { lines: ["s1"], range: () => [0, swapCard.total || 1], scale: "bytes" });
  const loadCard = bindCard($("load"), { lines: ["s1", "s2", "s3"], range: fromZero });

  // A CPU's cell: its name and share on one line, a chart without axes below.
  const cpuCells = new CardSet($("cpus"), null, (cpu) => {
    const section = element("div", "cell");
    section.setAttribute("role", "listitem");
    const figure = element("p", "figure");
    figure.append(element("span", "name", `CPU ${cpu}`), element("data", "big"));
    const chart = element("div", "chart");
    chart.setAttribute("aria-hidden", "true");
    section.append(figure, chart);
    return { section, chartOptions: { lines: ["s1"], small: true, range: pctRange } };
  }, byNumber);
  const fsCards = new CardSet($("filesystems"), $("filesystems-title"),
    (mountpoint) => newCard("h3", mountpoint, { lines: ["s1"], range: pctRange, scale: "percent" }),
    byName);
  const netCards = new CardSet($("network"), $("network-title"),
    (device) => newCard("h3", device, { lines: ["s1", "s2"], range: fromZero, scale: "rate" }),
    interfaces);

  // ---- one update ----

  let previous = null;

  function show(sample) {
    const at = sample.at;
    chartEnd = at;
    // Rates over the host's own clock between the scrapes, the browser's when a scrape lacks it.
    let seconds = null;
    if (previous) {
      const hostClock = sample.hostTime !== null && previous.hostTime !== null;
      seconds = hostClock ? sample.hostTime - previous.hostTime : at - previous.at;
    }

    // Host name and kernel, once the scrape has node_uname_info; until then the address.
    const u = sample.uname || {};
    const host = u.nodename || location.host;
    $("host").textContent = host;
    document.title = `${host} · hostpulse`;
    const kernel = [u.sysname, u.release, u.machine].filter(Boolean).join(" ");
    const os = sample.os && sample.os.pretty_name;
    const uptime = sample.uptime !== null && `up ${duration(sample.uptime)}`;
    $("about").textContent = [os, kernel, uptime].filter(Boolean).join(" · ");
    $("updated").textContent = `Updated ${clockTime(at)}`;
    $("failed").hidden = sample.failed.length === 0;
    $("failed").textContent = `Not read in the last scrape: ${sample.failed.join(", ")}.`;

    // CPU: all CPUs together, then each.
    const count = sample.cpus.size;
    cpuCard.section.hidden = count === 0;
    if (count > 0) {
      const all = previous ? busyPercent(sumCpus(previous.cpus), sumCpus(sample.cpus)) : null;
      setFigure(cpuCard.big, all, all === null ? "…" : percent(all));
      cpuCard.detail.textContent = `busy, all ${count} CPU${count === 1 ? "" : "s"}`;
      cpuCard.chart.push(at, [all]);
      for (const [cpu, times] of sample.cpus) {
        const cell = cpuCells.get(cpu, at);
        const busy = previous ? busyPercent(previous.cpus.get(cpu), times) : null;
        setFigure(cell.big, busy, busy === null ? "…" : percent(busy));
        cell.chart.push(at, [busy]);
      }
    }
    cpuCells.finish(at);

    // Memory and swap: in use and total.
    const memories = [[memoryCard, sample.memory, null], [swapCard, sample.swap, "No swap"]];
    for (const [card, figures, none] of memories) {
      card.section.hidden = figures === null;
      if (figures === null) continue;
      card.total = figures.total;
      card.chart.container.hidden = figures.total === 0;
      if (figures.total === 0 && none) {
        setFigure(card.big, 0, none);
        card.detail.textContent = "";
        card.chart.push(at, [null]);
        continue;
      }
      setFigure(card.big, figures.used, bytes(figures.used));
      const total = element("data", "total", bytes(figures.total));
      total.value = String(figures.total);
      const share = figures.total > 0 ? ` · ${percent((figures.used / figures.total) * 100)}` : "";
      card.detail.replaceChildren("in use of ", total, share);
      card.chart.push(at, [figures.used]);
    }

    // Load averages beside the CPU count.
    loadCard.section.hidden = sample.load === null;
    if (sample.load) {
      const [l1, l5, l15] = sample.load;
      setFigure(loadCard.big, l1, l1.toFixed(2));
      setKeys(loadCard.detail, [["s1", `1 min ${l1.toFixed(2)}`], ["s2", `5 min ${l5.toFixed(2)}`],
        ["s3", `15 min ${l15.toFixed(2)}`]]);
      loadCard.detail.append(count > 0 ? ` · ${count}\u00a0CPU${count === 1 ? "" : "s"}` : "");
      loadCard.chart.push(at, sample.load);
    }

    // Every file system: the share in use as df counts it, of the space not reserved for root.
    for (const [mountpoint, f] of sample.fs) {
      const card = fsCards.get(mountpoint, at);
      const where = `${f.fstype} on ${f.device}${f.readonly ? ", read-only" : ""}`;
      if (f.error || f.size === null || f.free === null || f.avail === null) {
        setFigure(card.big, null, "—");
        card.detail.textContent = `${where}: its size could not be read`;
        card.chart.push(at, [null]);
        continue;
      }
      const used = f.size - f.free;
      const share = used + f.avail > 0 ? (used / (used + f.avail)) * 100 : 0;
      setFigure(card.big, share, percent(share));
      card.detail.textContent =
        `${bytes(used)} used · ${bytes(f.avail)} free of ${bytes(f.size)} · ${where}`;
      card.chart.push(at, [share]);
    }
    fsCards.finish(at);

    // Receive and send rates of each interface.
    for (const [device, d] of sample.net) {
      const card = netCards.get(device, at);
      const before = previous && previous.net.get(device);
      const rx = before ? rate(before.rx, d.rx, seconds) : null;
      const tx = before ? rate(before.tx, d.tx, seconds) : null;
      const shown = (n) => (n === null ? "…" : perSecond(n));
      const both = rx === null || tx === null ? null : rx + tx;
      setFigure(card.big, both, shown(both));
      setKeys(card.detail, [["s1", `receive ${shown(rx)}`], ["s2", `send ${shown(tx)}`]]);
      card.detail.prepend("in all · ");
      card.chart.push(at, [rx, tx]);
    }
    netCards.finish(at);

    previous = sample;
  }

  // ---- polling ----

  let silenced = false;
  let lastAnswer = null;

  function answered(at) {
    lastAnswer = at;
    if (!silenced) return;
    silenced = false;
    $("offline").hidden = true;
    main.classList.remove("stale");
  }

  function silent(reason) {
    const at = Date.now() / 1000;
    if (!silenced) {
      silenced = true;
      main.classList.add("stale");
    }
    // The charts go on moving, with a gap where the figures are missing.
    chartEnd = at;
    for (const c of charts) c.push(at, c.data.slice(1).map(() => null));
    const box = $("offline");
    const text = lastAnswer === null
      ? `hostpulse has not answered yet (${reason}). The page keeps asking every second.`
      : `hostpulse has not answered since ${clockTime(lastAnswer)} (${reason}). ` +
        "The figures below are from then; the page keeps asking every second.";
    // Set only when it changes, so a screen reader announces the alert once, not every second.
    if (box.textContent !== text) box.textContent = text;
    box.hidden = false;
  }

  async function scrape() {
    const abort = new AbortController();
    const timer = setTimeout(() => abort.abort(), kTimeoutMs);
    try {
      const res = await fetch("/metrics", { cache: "no-store", signal: abort.signal });
      if (!res.ok) throw new Error(`status ${res.status}`);
      const families = parseExposition(await res.text());
      if (families.size === 0) throw new Error("no figures in the answer");
      return families;
    } finally {
      clearTimeout(timer);
    }
  }

  async function tick() {
    const started = performance.now();
    try {
      let families = null;
      try {
        families = await scrape();
      } catch (e) {
        if (e.name === "AbortError") silent(`no answer within ${kTimeoutMs / 1000} s`);
        else if (e instanceof TypeError) silent("the connection failed");
        else silent(e.message);
      }
      if (families) {
        const at = Date.now() / 1000;
        answered(at);
        show(readSample(families, at));
      }
    } finally {
      setTimeout(tick, Math.max(0, kIntervalMs - (performance.now() - started)));
    }
  }

  tick();
})();
