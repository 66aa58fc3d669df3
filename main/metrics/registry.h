#pragma once
// The collectors of GET /metrics and the scrape that runs them. Each collector has node exporter's
// name, whether it runs by default and its function; the scrape runs the chosen ones one after
// another into one Exposition and reports, per collector, node_scrape_collector_success and
// node_scrape_collector_duration_seconds. A scrape touches none of the state of GET / (the
// previous snapshot, the CPU reader's remembered times), so any number of scrapers can ask
// without disturbing each other or the clients of /.

#include <chrono>
#include <cstdint>
#include <deque>
#include <expected>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/common/error.h"
#include "main/metrics/exposition.h"

namespace app::metrics {

// True keeps a name (a mount point, a device, a file-system type).
using NameFilter = std::function<bool(std::string_view name)>;

// Where Debian's node exporter reads its text files, and so where the jobs that write them do.
inline constexpr std::string_view kDefaultTextfileDirectory = "/var/lib/prometheus/node-exporter";

// A counter of the service itself, read at each scrape: lines dropped on standard output, say.
struct ServiceCounter {
  Family family;
  std::function<std::uint64_t()> read;
};

// What collectors are told besides the host's files: filters and limits. The defaults are those
// of node exporter 1.5 as Debian ships it.
struct Settings {
  Settings();

  NameFilter filesystem_mount_points;  // not /dev, /proc, /run, /sys, /mnt, /media, ...
  NameFilter filesystem_fs_types;      // not proc, sysfs, cgroup, overlay, ...
  // The longest a statfs may take before its mount counts as failed and is left alone until the
  // call returns.
  std::chrono::milliseconds filesystem_mount_timeout{5000};
  NameFilter diskstats_devices;  // not partitions, loop, ram
  NameFilter netdev_devices;     // not lo
  NameFilter netclass_devices;   // all
  NameFilter netstat_fields;     // the protocol counters alerts and dashboards read
  NameFilter vmstat_fields;      // paging, swapping, page faults, OOM kills
  // The directory whose *.prom files the textfile collector merges into the scrape; empty reads
  // none.
  std::string textfile_directory{kDefaultTextfileDirectory};
  // Whether a missing directory is an error. The default directory exists only where something
  // writes text files (Debian's node exporter package makes it); elsewhere its absence would set
  // node_textfile_scrape_error on every host and fire the alerts on it.
  bool textfile_directory_required = false;
  // process_* and the counters below at the end of every scrape, as client libraries add them.
  bool exporter_metrics = true;
  std::vector<ServiceCounter> counters;
};

// Files more than one collector reads (stat, for cpu and stat), read once per scrape.
class ScrapeFiles {
 public:
  // The text of `path` through the bounded reader, or its error: read at the first call of the
  // scrape, handed out again at the later ones.
  const std::expected<std::string, common::Error>& Read(const std::string& path);

 private:
  // A deque: what Read handed out stays where it is.
  std::deque<std::pair<std::string, std::expected<std::string, common::Error>>> files_;
};

// What a collector is handed.
struct Context {
  Exposition& out;
  const Settings& settings;
  // Standard output, for lines about the host beyond the failure line (a mount that hangs).
  int log_fd = -1;
  ScrapeFiles files{};
  // The families the scrape writes after the collectors', which a text file must not clash with.
  std::vector<std::string_view> later_families{};
};

// Writes the collector's families to ctx.out, or fails with the reason, which the scrape prints
// after the collector's failure label; what a failed collector wrote is taken back. A source that
// is absent, where the kernel lacks the feature, is no failure: the collector writes nothing.
using Collect = std::expected<void, common::Error> (*)(Context& ctx);

struct Collector {
  std::string_view name;  // node exporter's name for it, the `collector` label
  bool on_by_default;
  Collect collect;
  std::string_view failure_label;  // the failure line's start: "get cpu times failed:"
};

// Every collector, in the order of their names.
[[nodiscard]] std::span<const Collector> Collectors();

// The collector called `name`, or null.
[[nodiscard]] const Collector* FindCollector(std::string_view name);

// The collectors that run unless told otherwise.
[[nodiscard]] const std::vector<const Collector*>& DefaultCollectors();

// One scrape's body: hostpulse_build_info, then each collector's families in the order given
// (the textfile collector's last, so that its files are checked against every family the others
// wrote), then with settings.exporter_metrics the process_* families and settings.counters, then
// the duration and success of each collector. A collector that fails prints one line to `log_fd`
// ("get load avg failed: ..."), its families are left out and its success is 0.
[[nodiscard]] std::string Scrape(std::span<const Collector* const> collectors,
                                 const Settings& settings, int log_fd);

// Scrape of the default collectors with the default settings.
[[nodiscard]] std::string Scrape(int log_fd);

}  // namespace app::metrics
