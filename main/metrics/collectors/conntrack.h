#pragma once
// The conntrack collector: the size of netfilter's connection-tracking table against its limit
// (node_nf_conntrack_entries, node_nf_conntrack_entries_limit) and its event counters summed over
// the CPUs (node_nf_conntrack_stat_*), from sys/net/netfilter and net/stat/nf_conntrack.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>

#include "internal/common/error.h"

namespace app::metrics {

// The per-CPU counters of net/stat/nf_conntrack that alerts watch, summed.
struct ConntrackStat {
  std::uint64_t Found = 0;
  std::uint64_t Invalid = 0;
  std::uint64_t Ignore = 0;
  std::uint64_t Insert = 0;
  std::uint64_t InsertFailed = 0;
  std::uint64_t Drop = 0;
  std::uint64_t EarlyDrop = 0;
  std::uint64_t SearchRestart = 0;

  bool operator==(const ConntrackStat&) const = default;
};

struct Conntrack {
  std::uint64_t Entries = 0;
  std::optional<std::uint64_t> Limit;  // absent when nf_conntrack_max is
  std::optional<ConntrackStat> Stat;   // absent when the statistics file is

  bool operator==(const Conntrack&) const = default;
};

// Reads nf_conntrack_count and nf_conntrack_max under `proc`/sys/net/netfilter and the statistics
// file `proc`/net/stat/nf_conntrack. nullopt when connection tracking is not loaded (no count
// file).
[[nodiscard]] std::expected<std::optional<Conntrack>, common::Error> ReadConntrack(
    const std::string& proc);

// The statistics file alone: a header naming the columns, then one line of hexadecimal counters
// per CPU. Columns are found by name, since kernels have renamed some of the others.
[[nodiscard]] std::expected<std::optional<ConntrackStat>, common::Error> ReadConntrackStat(
    const std::string& path);

}  // namespace app::metrics
