#pragma once
// Test-only: a fixed clock for logger records, so a record's bytes can be compared whole.

#include <chrono>
#include <string>

#include "main/output/timefmt.h"

namespace app::output::testing {

// 2026-03-14 15:09:26 UTC.
inline constexpr std::chrono::system_clock::time_point kBase =
    std::chrono::sys_days{std::chrono::year{2026} / std::chrono::March / 14} +
    std::chrono::hours{15} + std::chrono::minutes{9} + std::chrono::seconds{26};

// Half past the base second, two hours east of UTC: "2026-03-14T17:09:26.5+02:00".
inline void FixedTime(std::string& out) {
  AppendTime(out, kBase + std::chrono::milliseconds{500}, std::chrono::hours{2});
}

}  // namespace app::output::testing
