/*
 * Holds the fixed table of collectors, the hand-written default filters, and the scrape that turns
 * a chosen set of collectors into one text body. Scrape hands each collector the same Context,
 * which carries the output being built, the settings and the files already read, and times it. A
 * collector that returns an error has its output rolled back to a mark taken just before it ran.
 * Outcomes are kept by the caller's position while the run order may differ, because the textfile
 * collector has to see what the others wrote. The success and duration families come last, once
 * every outcome is known.
 */
#include "main/metrics/registry.h"

#include <algorithm>
#include <array>

#include "internal/common/hostfile.h"
#include "main/metrics/collectors/netstat.h"
#include "main/metrics/collectors/vmstat.h"
#include "main/metrics/self.h"
#include "main/output/stdout.h"
#include "main/output/version.h"

namespace app::metrics {

// One line a collector: its function here, defined in collectors/<name>.cc, and its entry in the
// table below.
namespace collectors {
// The signatures have to fit Collect in the header, as the table stores these functions as plain
// pointers.
std::expected<void, common::Error> Arp(Context& ctx);
std::expected<void, common::Error> Bonding(Context& ctx);
std::expected<void, common::Error> Conntrack(Context& ctx);
std::expected<void, common::Error> Cpu(Context& ctx);
std::expected<void, common::Error> Cpufreq(Context& ctx);
std::expected<void, common::Error> Diskstats(Context& ctx);
std::expected<void, common::Error> Dmi(Context& ctx);
std::expected<void, common::Error> Edac(Context& ctx);
std::expected<void, common::Error> Entropy(Context& ctx);
std::expected<void, common::Error> Filefd(Context& ctx);
std::expected<void, common::Error> Filesystem(Context& ctx);
std::expected<void, common::Error> Hwmon(Context& ctx);
std::expected<void, common::Error> Loadavg(Context& ctx);
std::expected<void, common::Error> Mdadm(Context& ctx);
std::expected<void, common::Error> Meminfo(Context& ctx);
std::expected<void, common::Error> Netclass(Context& ctx);
std::expected<void, common::Error> Netdev(Context& ctx);
std::expected<void, common::Error> Netstat(Context& ctx);
std::expected<void, common::Error> Nfs(Context& ctx);
std::expected<void, common::Error> Nfsd(Context& ctx);
std::expected<void, common::Error> Nvme(Context& ctx);
std::expected<void, common::Error> Os(Context& ctx);
std::expected<void, common::Error> Powersupplyclass(Context& ctx);
std::expected<void, common::Error> Pressure(Context& ctx);
std::expected<void, common::Error> Rapl(Context& ctx);
std::expected<void, common::Error> Schedstat(Context& ctx);
std::expected<void, common::Error> Selinux(Context& ctx);
std::expected<void, common::Error> Sockstat(Context& ctx);
std::expected<void, common::Error> Softnet(Context& ctx);
std::expected<void, common::Error> Stat(Context& ctx);
std::expected<void, common::Error> Textfile(Context& ctx);
std::expected<void, common::Error> ThermalZone(Context& ctx);
std::expected<void, common::Error> Time(Context& ctx);
std::expected<void, common::Error> Timex(Context& ctx);
std::expected<void, common::Error> UdpQueues(Context& ctx);
std::expected<void, common::Error> Uname(Context& ctx);
std::expected<void, common::Error> Vmstat(Context& ctx);
}  // namespace collectors

namespace {

// Each row of the table has this value, so DefaultCollectors yields the whole table; a row with
// false would still be found by FindCollector but would not run by default.
constexpr bool kOn = true;

// Has to equal the name in the collector's table row. Scrape finds the collector to run last by
// this name, so renaming only one of the two would leave it running in its given place.
constexpr std::string_view kTextfileName = "textfile";

// Sorted by name.
constexpr Collector kCollectors[] = {
    {"arp", kOn, collectors::Arp, "get arp entries failed:"},
    {"bonding", kOn, collectors::Bonding, "get bonding masters failed:"},
    {"conntrack", kOn, collectors::Conntrack, "get conntrack stats failed:"},
    {"cpu", kOn, collectors::Cpu, "get cpu times failed:"},
    {"cpufreq", kOn, collectors::Cpufreq, "get cpu frequencies failed:"},
    {"diskstats", kOn, collectors::Diskstats, "get disk stats failed:"},
    {"dmi", kOn, collectors::Dmi, "get dmi info failed:"},
    {"edac", kOn, collectors::Edac, "get edac counts failed:"},
    {"entropy", kOn, collectors::Entropy, "get entropy failed:"},
    {"filefd", kOn, collectors::Filefd, "get file handles failed:"},
    {"filesystem", kOn, collectors::Filesystem, "get mount points failed:"},
    {"hwmon", kOn, collectors::Hwmon, "get hwmon sensors failed:"},
    {"loadavg", kOn, collectors::Loadavg, "get load avg failed:"},
    {"mdadm", kOn, collectors::Mdadm, "get md arrays failed:"},
    {"meminfo", kOn, collectors::Meminfo, "get virtual memory failed:"},
    {"netclass", kOn, collectors::Netclass, "get network classes failed:"},
    {"netdev", kOn, collectors::Netdev, "get io counters failed:"},
    {"netstat", kOn, collectors::Netstat, "get netstat failed:"},
    {"nfs", kOn, collectors::Nfs, "get nfs client stats failed:"},
    {"nfsd", kOn, collectors::Nfsd, "get nfs server stats failed:"},
    {"nvme", kOn, collectors::Nvme, "get nvme controllers failed:"},
    {"os", kOn, collectors::Os, "get os release failed:"},
    {"powersupplyclass", kOn, collectors::Powersupplyclass, "get power supplies failed:"},
    {"pressure", kOn, collectors::Pressure, "get pressure failed:"},
    {"rapl", kOn, collectors::Rapl, "get rapl zones failed:"},
    {"schedstat", kOn, collectors::Schedstat, "get schedstat failed:"},
    {"selinux", kOn, collectors::Selinux, "get selinux failed:"},
    {"sockstat", kOn, collectors::Sockstat, "get sockstat failed:"},
    {"softnet", kOn, collectors::Softnet, "get softnet stats failed:"},
    {"stat", kOn, collectors::Stat, "get kernel stats failed:"},
    {"textfile", kOn, collectors::Textfile, "get text files failed:"},
    {"thermal_zone", kOn, collectors::ThermalZone, "get thermal zones failed:"},
    {"time", kOn, collectors::Time, "get time failed:"},
    {"timex", kOn, collectors::Timex, "get clock adjustment failed:"},
    {"udp_queues", kOn, collectors::UdpQueues, "get udp queues failed:"},
    {"uname", kOn, collectors::Uname, "get uname failed:"},
    {"vmstat", kOn, collectors::Vmstat, "get vmstat failed:"},
};

// The version is in the label and the value stays 1, so a query can join on it.
constexpr Family kBuildInfo{"hostpulse_build_info", Type::kGauge,
                            "The hostpulse version serving, always 1."};
constexpr Family kSuccess{"node_scrape_collector_success", Type::kGauge,
                          "Whether the collector succeeded in this scrape (1) or failed (0)."};
constexpr Family kDuration{"node_scrape_collector_duration_seconds", Type::kGauge,
                           "Seconds the collector took in this scrape."};

// node exporter's default mount-point exclusion:
//   ^/(dev|proc|run|sys|mnt|media|var/lib/docker/.+|var/lib/containers/storage/.+)($|/)
bool keepMountPoint(std::string_view m) {
  // The expression starts with ^/, so a name without a leading slash cannot match: "dev" is kept
  // where "/dev" is dropped.
  if (!m.starts_with('/')) return true;
  m.remove_prefix(1);
  for (const std::string_view top : {"dev", "proc", "run", "sys", "mnt", "media"}) {
    // The word has to end where the name does or at a slash: "/dev" and "/dev/shm" are dropped,
    // while "/devices" is kept because 'i' follows "dev". The size is compared first, so the index
    // stays inside the name.
    if (m.starts_with(top) && (m.size() == top.size() || m[top.size()] == '/')) return false;
  }
  // `.+($|/)`: at least one byte, then the end or a slash, all before any newline (which `.`
  // does not match, and which a mount point unescaped from mountinfo may hold).
  for (const std::string_view deep : {"var/lib/docker/", "var/lib/containers/storage/"}) {
    // "/var/lib/docker" lacks the final slash of the prefix and so is kept.
    if (!m.starts_with(deep)) continue;
    const std::string_view rest = m.substr(deep.size());
    const std::size_t newline = rest.find('\n');
    // With no newline, `.+` can run to the end of the text, so one byte after the prefix is
    // enough. An empty rest, as in "/var/lib/docker/", falls through and is kept.
    if (newline == std::string_view::npos && !rest.empty()) return false;
    // With a newline only the slash can end the match, and the search starts at index 1 to leave
    // `.+` its one byte: a rest of "a/b\nc" is dropped, "a\nb" is kept.
    if (rest.substr(0, newline).find('/', 1) != std::string_view::npos) return false;
  }
  return true;
}

// node exporter's default file-system type exclusion, a list of whole names.
bool keepFsType(std::string_view type) {
  // An optional part of the expression is spelled out here, so cgroup2? becomes two entries. A new
  // type needs its full name.
  static constexpr std::string_view kExcluded[] = {
      "autofs",     "binfmt_misc", "bpf",       "cgroup",   "cgroup2",   "configfs",
      "debugfs",    "devpts",      "devtmpfs",  "fusectl",  "hugetlbfs", "iso9660",
      "mqueue",     "nsfs",        "overlay",   "proc",     "procfs",    "pstore",
      "rpc_pipefs", "securityfs",  "selinuxfs", "squashfs", "sysfs",     "tracefs"};
  // Compares whole names, never prefixes: "cgroup3" is kept although "cgroup" is listed.
  return std::find(std::begin(kExcluded), std::end(kExcluded), type) == std::end(kExcluded);
}

// s is one or more ASCII digits.
bool allDigits(std::string_view s) {
  // all_of is true for an empty range, so the emptiness check is what makes this \d+ and not \d*.
  // It keeps "loop" and "sda" from being dropped.
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// `s` with a leading run of digits (at least one) taken off, or false.
bool skipDigits(std::string_view& s) {
  std::size_t n = 0;
  while (n < s.size() && s[n] >= '0' && s[n] <= '9') ++n;
  // With no digit in front, s is left as it was.
  if (n == 0) return false;
  s.remove_prefix(n);
  return true;
}

// node exporter's default diskstats exclusion, partitions and pseudo devices:
//   ^(ram|loop|fd|(h|s|v|xv)d[a-z]|nvme\d+n\d+p)\d+$
bool keepDiskDevice(std::string_view d) {
  for (const std::string_view p : {"ram", "loop", "fd"}) {
    // The prefix has to start the name and digits have to fill the rest: "ram12" is dropped,
    // "loop" and "zram0" are kept.
    if (d.starts_with(p) && allDigits(d.substr(p.size()))) return false;
  }
  for (const std::string_view p : {"hd", "sd", "vd", "xvd"}) {
    // Exactly one lower-case letter stands between prefix and digits. "sda1" leaves "1" and is
    // dropped; "sda" leaves nothing and "sdaa1" leaves "a1", so both are kept. The size check has
    // to come before the index.
    if (d.starts_with(p) && d.size() > p.size() && d[p.size()] >= 'a' && d[p.size()] <= 'z' &&
        allDigits(d.substr(p.size() + 1))) {
      return false;
    }
  }
  if (d.starts_with("nvme")) {
    // Walks nvme\d+n\d+p\d+ piece by piece. "nvme0n1p2" goes from "0n1p2" to "n1p2", "1p2", "p2"
    // and at last "2", and is dropped. "nvme0n1" runs out before the p, and "nvme0c0n1" has a c
    // where the n should be, so both are kept.
    std::string_view rest = d.substr(4);
    if (skipDigits(rest) && rest.starts_with("n")) {
      rest.remove_prefix(1);
      if (skipDigits(rest) && rest.starts_with("p") && allDigits(rest.substr(1))) return false;
    }
  }
  return true;
}

}  // namespace

// The first five filters keep a name unless it is excluded, while the netstat and vmstat ones name
// what is kept. Members not listed here take their values from the header.
Settings::Settings()
    : filesystem_mount_points(keepMountPoint),
      filesystem_fs_types(keepFsType),
      diskstats_devices(keepDiskDevice),
      netdev_devices([](std::string_view d) { return d != "lo"; }),
      netclass_devices([](std::string_view d) { return !d.empty(); }),
      netstat_fields(DefaultNetstatField),
      vmstat_fields(DefaultVmstatField) {}

const std::expected<std::string, common::Error>& ScrapeFiles::Read(const std::string& path) {
  for (const auto& [p, text] : files_) {
    // A linear search, as only a few files are shared. A stored error is handed out like a text,
    // so a file that could not be read is not tried again in this scrape.
    if (p == path) return text;
  }
  // emplace_back on a deque leaves references to earlier elements valid, so a collector may hold
  // one result while it reads another file. The references last as long as the Context that owns
  // these files.
  return files_.emplace_back(path, common::ReadHostFile(path)).second;
}

std::span<const Collector> Collectors() {
  // The table is static, so the span and pointers to its elements stay valid for the life of the
  // process.
  return kCollectors;
}

const Collector* FindCollector(std::string_view name) {
  for (const Collector& c : kCollectors) {
    // The match is exact, case included.
    if (c.name == name) return &c;
  }
  return nullptr;
}

const std::vector<const Collector*>& DefaultCollectors() {
  // Built at the first call, which the language makes thread-safe, and unchanged afterwards. The
  // pointers follow the table's order.
  static const std::vector<const Collector*> kDefaults = [] {
    std::vector<const Collector*> out;
    for (const Collector& c : kCollectors) {
      if (c.on_by_default) out.push_back(&c);
    }
    return out;
  }();
  return kDefaults;
}

std::string Scrape(std::span<const Collector* const> collectors, const Settings& settings,
                   int log_fd) {
  Exposition out;
  out.Begin(kBuildInfo);
  out.Add({{"version", output::kVersion}}, 1);

  // Made anew for each scrape, so its file cache starts empty and no text outlives the scrape that
  // read it. It refers to out and settings and does not copy them.
  Context ctx{out, settings, log_fd};
  // These families are written after the textfile collector has run, so it could not find them in
  // out and has to be told their names.
  ctx.later_families = {kDuration.name, kSuccess.name};
  // The same condition guards the writing of these families further down. A family added there
  // needs its name added here, or a text file could repeat it.
  if (settings.exporter_metrics) {
    const auto process = ProcessFamilyNames();
    ctx.later_families.insert(ctx.later_families.end(), process.begin(), process.end());
    for (const ServiceCounter& c : settings.counters) ctx.later_families.push_back(c.family.name);
  }
  // The textfile collector runs last: its files are checked against every family of the others.
  std::vector<std::size_t> order(collectors.size());
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
  // Sorts positions, not collectors, and keeps the order of the others: for textfile, cpu, stat
  // the order becomes 1, 2, 0.
  std::stable_partition(order.begin(), order.end(),
                        [&](std::size_t i) { return collectors[i]->name != kTextfileName; });

  struct Outcome {
    bool ok = false;
    double seconds = 0;
  };
  // Indexed by position in `collectors`, not by run order, so the rows below come out in the
  // caller's order.
  std::vector<Outcome> outcomes(collectors.size());
  for (const std::size_t i : order) {
    const Collector* c = collectors[i];
    const auto mark = out.Here();
    // A steady clock, so that setting the system time during a collector cannot distort its
    // duration.
    const auto start = std::chrono::steady_clock::now();
    const auto done = c->collect(ctx);
    const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
    if (!done) {
      // A collector may fail after writing some of its families; going back to the mark keeps a
      // half-finished reading out of the body.
      out.Rollback(mark);
      output::WriteFailureLine(log_fd, c->failure_label, done.error());
    }
    // A failed collector has a duration too.
    outcomes[i] = {done.has_value(), took.count()};
  }

  if (settings.exporter_metrics) {
    WriteProcessFamilies(out);
    // The counters are read only now, after the collectors have run.
    for (const ServiceCounter& c : settings.counters) out.Single(c.family, c.read());
  }
  out.Begin(kDuration);
  // The outcomes take two loops because the exposition format wants all samples of a family
  // together under one header.
  for (std::size_t i = 0; i < collectors.size(); ++i) {
    out.Add({{"collector", collectors[i]->name}}, outcomes[i].seconds);
  }
  out.Begin(kSuccess);
  for (std::size_t i = 0; i < collectors.size(); ++i) {
    out.Add({{"collector", collectors[i]->name}}, outcomes[i].ok ? 1 : 0);
  }
  // Take is called on an rvalue, so out, and the ctx that refers to it, must not be used after
  // this.
  return std::move(out).Take();
}

std::string Scrape(int log_fd) {
  // Built once and shared by later calls, so the filters are not constructed for each scrape.
  static const Settings kDefaults;
  return Scrape(DefaultCollectors(), kDefaults, log_fd);
}

}  // namespace app::metrics
