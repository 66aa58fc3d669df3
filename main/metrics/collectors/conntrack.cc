#include "main/metrics/collectors/conntrack.h"

#include <array>
#include <cstddef>
#include <string_view>
#include <utility>

#include "internal/common/text.h"
#include "main/metrics/collectors/source.h"

namespace app::metrics {
namespace {

using Member = std::uint64_t ConntrackStat::*;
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
constexpr std::size_t kNone = static_cast<std::size_t>(-1);

}  // namespace

std::expected<std::optional<ConntrackStat>, common::Error> ReadConntrackStat(
    const std::string& path) {
  SourceLines lines(path);
  if (lines.Missing()) return std::nullopt;
  std::string_view line;
  if (!lines.Next(line)) {
    if (lines.Failure()) return std::unexpected(*lines.Failure());
    return std::unexpected(common::Error{path + ": no header line"});
  }
  // Where each wanted counter stands among the columns.
  std::array<std::size_t, std::size(kColumns)> at;
  at.fill(kNone);
  std::size_t width = 0;
  common::Fields header(line);
  for (std::string_view name; header.Next(name); ++width) {
    for (std::size_t i = 0; i < std::size(kColumns); ++i) {
      if (name == kColumns[i].first && at[i] == kNone) at[i] = width;
    }
  }
  for (std::size_t i = 0; i < std::size(kColumns); ++i) {
    if (at[i] == kNone) {
      return std::unexpected(lines.Fault("no column " + std::string(kColumns[i].first)));
    }
  }
  ConntrackStat sum;
  while (lines.Next(line)) {
    common::Fields fields(line);
    std::size_t column = 0;
    for (std::string_view f; fields.Next(f); ++column) {
      const auto v = parseHex(f);
      if (!v) return std::unexpected(lines.Fault(v.error().message));
      for (std::size_t i = 0; i < std::size(kColumns); ++i) {
        if (at[i] == column) sum.*kColumns[i].second += *v;
      }
    }
    if (column != width) {
      return std::unexpected(lines.Fault(std::to_string(column) + " columns, the header has " +
                                         std::to_string(width)));
    }
  }
  if (lines.Failure()) return std::unexpected(*lines.Failure());
  return sum;
}

std::expected<std::optional<Conntrack>, common::Error> ReadConntrack(const std::string& proc) {
  const auto count = ReadUnsignedValue(proc + "/sys/net/netfilter/nf_conntrack_count");
  if (!count) return std::unexpected(count.error());
  if (!*count) return std::nullopt;
  const auto limit = ReadUnsignedValue(proc + "/sys/net/netfilter/nf_conntrack_max");
  if (!limit) return std::unexpected(limit.error());
  auto stat = ReadConntrackStat(proc + "/net/stat/nf_conntrack");
  if (!stat) return std::unexpected(stat.error());
  return Conntrack{**count, *limit, *stat};
}

}  // namespace app::metrics
