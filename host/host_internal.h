#pragma once
// The uptime reader's pure part, for its tests only.

#include <sys/sysinfo.h>

#include <cstdint>

namespace host {

// The record's uptime, unchanged, as whole seconds.
[[nodiscard]] std::uint64_t uptimeFromSysinfo(const struct sysinfo& info);

}  // namespace host
