#pragma once
// GET /metrics: the host's raw counters in the Prometheus text exposition format 0.0.4, under
// node exporter's metric and label names so its dashboards and rules work unchanged. A scrape
// touches none of the JSON document's state (the previous snapshot, the CPU reader's remembered
// times) and measures nothing against an earlier scrape: Prometheus computes its rates from the
// counters, so any number of scrapers can ask without disturbing each other or the clients of /.
// All a scrape keeps is what saves rereading: the root mount's labels and, per worker thread,
// an open meminfo with its families' header lines.

#include <chrono>
#include <ctime>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "cpu/cpu.h"
#include "disk/disk.h"
#include "internal/common/error.h"
#include "load/load.h"
#include "main/http/router.h"
#include "net/net.h"

namespace app::metrics {

inline constexpr std::string_view kMetricsPath = "/metrics";
inline constexpr std::string_view kMetricsContentType = "text/plain; version=0.0.4; charset=utf-8";

// clock_gettime(2) of `clock`; the error is the system's text for errno.
[[nodiscard]] std::expected<std::chrono::nanoseconds, common::Error> ClockTime(clockid_t clock);

// What a scrape reads besides meminfo and the mount table. The defaults are the real readers and
// clocks; tests put in their own.
struct MetricsSources {
  std::expected<std::vector<cpu::TimesStat>, common::Error> (*Times)(bool) = cpu::Times;
  std::expected<load::AvgStat, common::Error> (*Avg)() = load::Avg;
  common::Partial<std::vector<net::IOCountersStat>> (*IOCounters)(bool) = net::IOCounters;
  std::expected<disk::SpaceStat, common::Error> (*Space)(std::string_view) = disk::Space;
  // CLOCK_REALTIME and CLOCK_BOOTTIME, for node_time_seconds and node_boot_time_seconds.
  std::expected<std::chrono::nanoseconds, common::Error> (*Clock)(clockid_t) = ClockTime;
};

// One scrape's body. A reader that fails prints one line ("get io counters failed: ...") to
// `out_fd`, its families are left out and its hostpulse_scrape_collector_success is 0.
[[nodiscard]] std::string ScrapeMetrics(const MetricsSources& sources, int out_fd);
[[nodiscard]] std::string ScrapeMetrics(int out_fd);

// The handler of GET /metrics: ScrapeMetrics with the real sources, as the exposition format's
// content type.
[[nodiscard]] http::Handler ScrapeHandler(int out_fd);

// A meminfo key as node exporter names it: "Active(anon)" becomes "Active_anon"; any other
// character a metric name cannot hold becomes "_".
[[nodiscard]] std::string MeminfoMetricKey(std::string_view key);

}  // namespace app::metrics
