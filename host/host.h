#pragma once
// Time since boot, from sysinfo(2).

#include <sys/sysinfo.h>

#include <cstdint>
#include <expected>
#include <stop_token>

#include "internal/common/error.h"
#include "internal/common/sysinfo.h"

namespace host {

// Whole seconds since boot.
[[nodiscard]] std::expected<std::uint64_t, common::Error> UptimeWithContext(
    std::stop_token ctx, common::SysinfoFunc sysinfo_func = ::sysinfo);
[[nodiscard]] std::expected<std::uint64_t, common::Error> Uptime();

}  // namespace host
