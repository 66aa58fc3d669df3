/*
 * Reads the size, limit and event counters of netfilter's connection tracking and writes them as
 * gauges. ReadConntrack reads the count first, since its absence means there is nothing to report,
 * then the limit and, through ReadConntrackStat, the statistics summed over the CPUs. Either of
 * those two may be missing without failing the read, but a malformed file fails it as a whole. The
 * collector writes only after all reads have succeeded, and leaves out the families whose source
 * was absent.
 */
#include "main/metrics/collectors/conntrack.h"

#include <array>
#include <cstddef>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/common/env.h"
#include "internal/common/text.h"
#include "main/metrics/collectors/source.h"
#include "main/metrics/registry.h"

namespace app::metrics {
namespace {

using Member = std::uint64_t ConntrackStat::*;
// Ties each column name to the member that takes its sum. The order is free, as columns are found
// by name; a counter added here needs a row in the collector's kStats to be written out.
constexpr std::pair<std::string_view, Member> kColumns[] = {
    {"found", &ConntrackStat::Found},
    {"invalid", &ConntrackStat::Invalid},
    {"ignore", &ConntrackStat::Ignore},
    {"insert", &ConntrackStat::Insert},
    {"insert_failed", &ConntrackStat::InsertFailed},
    {"drop", &ConntrackStat::Drop},
    {"early_drop", &ConntrackStat::EarlyDrop},
    {"search_restart", &ConntrackStat::SearchRestart},
};
// Marks a column not found yet; 0 would not do, being the place of the first column.
constexpr std::size_t kNone = static_cast<std::size_t>(-1);

}  // namespace

// Works in two steps: the header settles which column feeds which member, then every CPU line is
// added up by position. With a header "entries found invalid", width is 3, adds_to[1] is Found and
// adds_to[2] is Invalid; lines holding 0a and 02 under found give 12.
std::expected<std::optional<ConntrackStat>, common::Error> ReadConntrackStat(
    const std::string& path) {
  SourceLines lines(path);
  if (lines.Missing()) return std::nullopt;
  std::string_view line;
  if (!lines.Next(line)) {
    // Next returns false both for a failed read and for an empty file; the read failure is
    // reported first, as it says more.
    if (const auto& failure = lines.Failure()) return std::unexpected(*failure);
    return std::unexpected(common::Error{common::ErrorKind::kParse, path + ": no header line"});
  }
  // Where each wanted counter stands among the columns.
  std::array<std::size_t, std::size(kColumns)> at{};
  at.fill(kNone);
  std::size_t width = 0;
  common::Fields header(line);
  for (std::string_view name; header.Next(name); ++width) {
    for (std::size_t i = 0; i < std::size(kColumns); ++i) {
      // If a name came twice, its first column would count.
      if (name == kColumns[i].first && at[i] == kNone) at[i] = width;
    }
  }
  for (std::size_t i = 0; i < std::size(kColumns); ++i) {
    // A missing column is an error, because a sum left at 0 would look like a counter that never
    // moved.
    if (at[i] == kNone) {
      return std::unexpected(lines.Fault("no " + std::string(kColumns[i].first) + " column"));
    }
  }
  // The counter each column adds to, if any: one look-up a field of every CPU's line.
  std::vector<Member> adds_to(width, nullptr);
  // Every at[i] is below width by now, so the index is in range.
  for (std::size_t i = 0; i < std::size(kColumns); ++i) adds_to[at[i]] = kColumns[i].second;
  ConntrackStat sum;
  while (lines.Next(line)) {
    common::Fields fields(line);
    std::size_t column = 0;
    for (std::string_view f; fields.Next(f); ++column) {
      const auto v = parseHex(f);
      // Fields nobody sums are parsed as well, so a damaged line fails wherever the damage is.
      if (!v) return std::unexpected(lines.Fault(v.error().message));
      // The bound matters for a line longer than the header: it is read to its end, and the error
      // below can name its full column count.
      if (column < width && adds_to[column] != nullptr) sum.*adds_to[column] += *v;
    }
    if (column != width) {
      return std::unexpected(lines.Fault(std::to_string(column) + " columns, the header has " +
                                         std::to_string(width)));
    }
  }
  // Without this a read that broke off between CPUs would return too small a sum.
  if (const auto& failure = lines.Failure()) return std::unexpected(*failure);
  return sum;
}

std::expected<std::optional<Conntrack>, common::Error> ReadConntrack(const std::string& proc) {
  const auto count = ReadUnsignedValue(proc + "/sys/net/netfilter/nf_conntrack_count");
  if (!count) return std::unexpected(count.error());
  const std::optional<std::uint64_t>& entries = *count;
  // No count file ends the read here, before the other two are looked for.
  if (!entries) return std::nullopt;
  const auto limit = ReadUnsignedValue(proc + "/sys/net/netfilter/nf_conntrack_max");
  if (!limit) return std::unexpected(limit.error());
  auto stat = ReadConntrackStat(proc + "/net/stat/nf_conntrack");
  if (!stat) return std::unexpected(stat.error());
  // limit and stat each hold an optional inside the expected, so an absent file travels on as an
  // empty member.
  return Conntrack{*entries, *limit, *stat};
}

namespace collectors {

std::expected<void, common::Error> Conntrack(Context& ctx) {
  static constexpr Family kEntries{"node_nf_conntrack_entries", Type::kGauge,
                                   "Connections netfilter's connection tracking holds now."};
  static constexpr Family kLimit{
      "node_nf_conntrack_entries_limit", Type::kGauge,
      "Most connections the tracking table may hold (nf_conntrack_max)."};
  using Member = std::uint64_t ConntrackStat::*;
  // The order of the rows is the order of the families in the output.
  static constexpr std::pair<Family, Member> kStats[] = {
      {{"node_nf_conntrack_stat_found", Type::kGauge,
        "Lookups in the tracking table that found a connection, summed over the CPUs."},
       &ConntrackStat::Found},
      {{"node_nf_conntrack_stat_invalid", Type::kGauge,
        "Packets connection tracking could not make sense of, summed over the CPUs."},
       &ConntrackStat::Invalid},
      {{"node_nf_conntrack_stat_ignore", Type::kGauge,
        "Packets connection tracking passed over as already tracked or untracked, summed over the "
        "CPUs."},
       &ConntrackStat::Ignore},
      {{"node_nf_conntrack_stat_insert", Type::kGauge,
        "Connections added to the tracking table, summed over the CPUs."},
       &ConntrackStat::Insert},
      {{"node_nf_conntrack_stat_insert_failed", Type::kGauge,
        "Connections that could not be added to the tracking table, summed over the CPUs."},
       &ConntrackStat::InsertFailed},
      {{"node_nf_conntrack_stat_drop", Type::kGauge,
        "Packets dropped because their connection could not be tracked, summed over the CPUs."},
       &ConntrackStat::Drop},
      {{"node_nf_conntrack_stat_early_drop", Type::kGauge,
        "Tracked connections dropped to make room in a full table, summed over the CPUs."},
       &ConntrackStat::EarlyDrop},
      {{"node_nf_conntrack_stat_search_restart", Type::kGauge,
        "Table lookups started again because the table changed size, summed over the CPUs."},
       &ConntrackStat::SearchRestart},
  };
  // ReadConntrack appends its own paths, so it is given the proc root instead of a file.
  const auto read = ReadConntrack(common::HostProcPath("."));
  if (!read) return std::unexpected(read.error());
  // The qualifier is needed: inside collectors, plain Conntrack names this function and hides the
  // struct.
  const std::optional<metrics::Conntrack>& c = *read;
  if (!c) return {};
  ctx.out.Single(kEntries, c->Entries);
  if (const auto& limit = c->Limit) ctx.out.Single(kLimit, *limit);
  // Without statistics the families are left out rather than written as zeros.
  if (const auto& stat = c->Stat) {
    for (const auto& [family, member] : kStats) ctx.out.Single(family, (*stat).*member);
  }
  return {};
}

}  // namespace collectors

}  // namespace app::metrics
