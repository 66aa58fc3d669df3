#include "net/net.h"

#include <string_view>
#include <utility>

#include "internal/common/env.h"
#include "internal/common/lines.h"
#include "internal/common/text.h"

namespace net {
namespace {

// The kernel writes 16 columns after the colon; the last one read is column 12.
constexpr std::size_t kColumnsRead = 13;

struct Column {
  std::size_t Index;
  std::uint64_t IOCountersStat::*Member;
};

// Parsed in this order, so the first bad column in it is the one reported.
constexpr Column kColumns[] = {
    {0, &IOCountersStat::BytesRecv},   {1, &IOCountersStat::PacketsRecv},
    {2, &IOCountersStat::Errin},       {3, &IOCountersStat::Dropin},
    {4, &IOCountersStat::Fifoin},      {8, &IOCountersStat::BytesSent},
    {9, &IOCountersStat::PacketsSent}, {10, &IOCountersStat::Errout},
    {11, &IOCountersStat::Dropout},    {12, &IOCountersStat::Fifoout},
};

// The kernel's own form of the text after the colon, blanks and numbers of up to 19 digits, read
// directly into the first kColumnsRead columns. False for anything else, which the general way
// then reads with the same result.
bool plainColumns(std::string_view rest, std::uint64_t (&columns)[kColumnsRead]) {
  const char* p = rest.data();
  const char* const e = p + rest.size();
  for (auto& column : columns) {
    while (p < e && *p == ' ') ++p;
    std::uint64_t n = 0;
    const std::size_t digits = common::ScanDigits(p, e, n);
    if (digits == 0 || digits > 19 || (p < e && *p != ' ')) return false;
    column = n;
  }
  return true;
}

}  // namespace

common::Partial<std::vector<IOCountersStat>> IOCountersByFileWithContext(
    std::stop_token, bool pernic, const std::string& filename) {
  common::LineReader reader(filename);
  if (reader.Failure()) return {{}, reader.Failure()};
  std::vector<IOCountersStat> counters;
  std::string_view line;
  for (std::size_t number = 0; reader.Next(line); ++number) {
    if (number < 2) continue;  // the two header lines
    // An interface name may itself hold a colon; the counters follow the last one.
    const auto colon = line.rfind(':');
    if (colon == std::string_view::npos) continue;
    const std::string_view name = common::TrimSpace(line.substr(0, colon));
    if (name.empty()) continue;
    IOCountersStat c;
    c.Name = name;
    if (std::uint64_t plain[kColumnsRead]; plainColumns(line.substr(colon + 1), plain)) {
      for (const auto& col : kColumns) c.*(col.Member) = plain[col.Index];
    } else {
      // A line cut short leaves its missing columns empty, which fail to parse like any bad value.
      std::string_view fields[kColumnsRead];
      common::Fields split(common::TrimSpace(line.substr(colon + 1)));
      for (std::size_t i = 0; i < kColumnsRead && split.Next(fields[i]); ++i) {
      }
      for (const auto& col : kColumns) {
        auto v = common::parseUint(fields[col.Index]);
        if (!v) return {std::move(counters), std::move(v.error())};
        c.*(col.Member) = *v;
      }
    }
    counters.push_back(std::move(c));
  }
  // A file that is not regular, or that passes the limits, fails like one that does not open; a
  // read error ends the list silently.
  if (auto failure = reader.ReportedFailure()) return {std::move(counters), std::move(failure)};
  if (!pernic) return {getIOCountersAll(counters), std::nullopt};
  return {std::move(counters), std::nullopt};
}

common::Partial<std::vector<IOCountersStat>> IOCountersWithContext(std::stop_token ctx,
                                                                   bool pernic) {
  return IOCountersByFileWithContext(std::move(ctx), pernic, common::HostProcPath("net/dev"));
}

common::Partial<std::vector<IOCountersStat>> IOCounters(bool pernic) {
  return IOCountersWithContext({}, pernic);
}

std::vector<IOCountersStat> getIOCountersAll(const std::vector<IOCountersStat>& counters) {
  IOCountersStat all;
  all.Name = "all";
  // Every interface counts, loopback and interfaces that are down included.
  for (const auto& c : counters) {
    all.BytesSent += c.BytesSent;
    all.BytesRecv += c.BytesRecv;
    all.PacketsSent += c.PacketsSent;
    all.PacketsRecv += c.PacketsRecv;
    all.Errin += c.Errin;
    all.Errout += c.Errout;
    all.Dropin += c.Dropin;
    all.Dropout += c.Dropout;
    all.Fifoin += c.Fifoin;
    all.Fifoout += c.Fifoout;
  }
  return {all};
}

}  // namespace net
