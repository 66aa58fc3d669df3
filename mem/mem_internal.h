#pragma once
// The memory reader's parts, for its tests and benchmarks only.

#include <sys/sysinfo.h>

#include <stop_token>

#include "internal/common/error.h"
#include "mem/mem.h"

namespace mem {

struct MeminfoRecords {
  VirtualMemoryStat Main;
  VirtualMemoryExStat Ex;
};

// Parses <proc>/meminfo; a Partial, for it keeps the records read before a bad line. On a value
// that does not parse: the records as filled up to that line and
// the parse error. A file that cannot be opened or read: the records so far and that error.
common::Partial<MeminfoRecords> fillFromMeminfoWithContext(std::stop_token ctx);

// Total, Used, Free and UsedPercent from a sysinfo record.
[[nodiscard]] SwapMemoryStat swapFromSysinfo(const struct sysinfo& info);

}  // namespace mem
