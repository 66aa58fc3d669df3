#pragma once
// The load reader's two paths, for its tests only.

#include <sys/sysinfo.h>

#include <expected>
#include <stop_token>
#include <string>

#include "internal/common/error.h"
#include "load/load.h"

namespace load {

// The text of <proc>/loadavg, read whole; fileAvgWithContext splits it into fields.
[[nodiscard]] std::expected<std::string, common::Error> readLoadAvgFromFile();

// The first three fields of the load file; fewer than three, or one that is not a number, fails.
[[nodiscard]] std::expected<AvgStat, common::Error> fileAvgWithContext(std::stop_token ctx);

// The kernel's fixed-point loads (16 fraction bits) as doubles.
[[nodiscard]] AvgStat avgFromSysinfo(const struct sysinfo& info);
[[nodiscard]] std::expected<AvgStat, common::Error> sysinfoAvgWithContext(
    std::stop_token ctx, common::SysinfoFunc sysinfo_func);

}  // namespace load
