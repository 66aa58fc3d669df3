#pragma once
// Load averages: <proc>/loadavg first, sysinfo(2) whenever the file cannot give three numbers.

#include <sys/sysinfo.h>

#include <expected>
#include <stop_token>

#include "internal/common/error.h"
#include "internal/common/sysinfo.h"

namespace load {

struct AvgStat {
  double Load1 = 0;
  double Load5 = 0;
  double Load15 = 0;
};

// Fails only when the file path fails and sysinfo fails too; the error is sysinfo's.
[[nodiscard]] std::expected<AvgStat, common::Error> AvgWithContext(
    std::stop_token ctx, common::SysinfoFunc sysinfo_func = ::sysinfo);
[[nodiscard]] std::expected<AvgStat, common::Error> Avg();

}  // namespace load
