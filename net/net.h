#pragma once
// Interface traffic counters from <proc>/net/dev, per interface or summed as "all".

#include <cstdint>
#include <stop_token>
#include <string>
#include <vector>

#include "internal/common/error.h"

namespace net {

struct IOCountersStat {
  std::string Name;
  std::uint64_t BytesSent = 0;
  std::uint64_t BytesRecv = 0;
  std::uint64_t PacketsSent = 0;
  std::uint64_t PacketsRecv = 0;
  std::uint64_t Errin = 0;
  std::uint64_t Errout = 0;
  std::uint64_t Dropin = 0;
  std::uint64_t Dropout = 0;
  std::uint64_t Fifoin = 0;
  std::uint64_t Fifoout = 0;
};

// A Partial, not an expected: it keeps the records read before a bad line. On a counter that does
// not parse: the records of the lines before it (one per interface, even when the sum was asked
// for) and the parse error. On an open failure: no records and the error.
// With pernic false and no error, exactly one record named "all".
common::Partial<std::vector<IOCountersStat>> IOCountersByFileWithContext(
    std::stop_token ctx, bool pernic, const std::string& filename);
common::Partial<std::vector<IOCountersStat>> IOCountersWithContext(std::stop_token ctx,
                                                                   bool pernic);
common::Partial<std::vector<IOCountersStat>> IOCounters(bool pernic);

// One record named "all" holding the sums of `counters`.
[[nodiscard]] std::vector<IOCountersStat> getIOCountersAll(
    const std::vector<IOCountersStat>& counters);

}  // namespace net
