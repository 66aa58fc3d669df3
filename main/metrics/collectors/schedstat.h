#pragma once
// The schedstat collector: per CPU, the time tasks spent running and waiting to run, and the
// timeslices run (node_schedstat_running_seconds_total, node_schedstat_waiting_seconds_total,
// node_schedstat_timeslices_total), from the scheduler's schedstat file.

#include <cstdint>
#include <expected>
#include <string>
#include <vector>

#include "internal/common/error.h"

namespace app::metrics {

struct SchedCpu {
  std::string Cpu;  // the number of "cpuN"
  std::uint64_t RunningNanoseconds = 0;
  std::uint64_t WaitingNanoseconds = 0;
  std::uint64_t Timeslices = 0;
};

// The "cpuN" lines of `path` in the file's order, each needing at least nine counters (the
// seventh to ninth are these); the version, timestamp and domain lines are passed over. None when
// the file does not exist (a kernel without CONFIG_SCHEDSTATS).
[[nodiscard]] std::expected<std::vector<SchedCpu>, common::Error> ReadSchedstat(
    const std::string& path);

}  // namespace app::metrics
