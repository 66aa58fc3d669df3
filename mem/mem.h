#pragma once
// Physical memory from <proc>/meminfo and swap from sysinfo(2).

#include <sys/sysinfo.h>

#include <cstdint>
#include <expected>
#include <stop_token>

#include "internal/common/error.h"
#include "internal/common/sysinfo.h"

namespace mem {

// Byte counts unless noted.
struct VirtualMemoryStat {
  std::uint64_t Total = 0;
  std::uint64_t Available = 0;
  std::uint64_t Used = 0;
  double UsedPercent = 0;
  std::uint64_t Free = 0;
  std::uint64_t Active = 0;
  std::uint64_t Inactive = 0;
  std::uint64_t Wired = 0;
  std::uint64_t Laundry = 0;
  std::uint64_t Buffers = 0;
  std::uint64_t Cached = 0;
  std::uint64_t Writeback = 0;
  std::uint64_t Dirty = 0;
  std::uint64_t WritebackTmp = 0;
  std::uint64_t Shared = 0;
  std::uint64_t Slab = 0;
  std::uint64_t SReclaimable = 0;
  std::uint64_t SUnreclaim = 0;
  std::uint64_t PageTables = 0;
  std::uint64_t SwapCached = 0;
  std::uint64_t CommitLimit = 0;
  std::uint64_t CommittedAS = 0;
  std::uint64_t HighTotal = 0;
  std::uint64_t HighFree = 0;
  std::uint64_t LowTotal = 0;
  std::uint64_t LowFree = 0;
  std::uint64_t SwapTotal = 0;
  std::uint64_t SwapFree = 0;
  std::uint64_t Mapped = 0;
  std::uint64_t VMallocTotal = 0;
  std::uint64_t VMallocUsed = 0;
  std::uint64_t VMallocChunk = 0;
  std::uint64_t HugePagesTotal = 0;  // pages
  std::uint64_t HugePagesFree = 0;   // pages
  std::uint64_t HugePageSize = 0;
};

struct VirtualMemoryExStat {
  std::uint64_t ActiveFile = 0;
  std::uint64_t InactiveFile = 0;
  std::uint64_t ActiveAnon = 0;
  std::uint64_t InactiveAnon = 0;
  std::uint64_t Unevictable = 0;
};

struct SwapMemoryStat {
  std::uint64_t Total = 0;
  std::uint64_t Used = 0;
  std::uint64_t Free = 0;
  double UsedPercent = 0;
  std::uint64_t Sin = 0;
  std::uint64_t Sout = 0;
  std::uint64_t PgIn = 0;
  std::uint64_t PgOut = 0;
  std::uint64_t PgFault = 0;
  std::uint64_t PgMajFault = 0;
};

// Memory from meminfo. A file that cannot be opened or read fails with that error, and so does a
// recognised key whose value does not parse. Used is 0 when free, buffers and cache exceed the
// total.
[[nodiscard]] std::expected<VirtualMemoryStat, common::Error> VirtualMemory();

// Swap from sysinfo(2). The paging counters (Sin .. PgMajFault) are left 0.
[[nodiscard]] std::expected<SwapMemoryStat, common::Error> SwapMemoryWithContext(
    std::stop_token ctx, common::SysinfoFunc sysinfo_func = ::sysinfo);
[[nodiscard]] std::expected<SwapMemoryStat, common::Error> SwapMemory();

}  // namespace mem
