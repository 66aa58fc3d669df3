#pragma once
// The CPU reader's helpers and remembered state, for its tests and benchmarks only.

#include <chrono>
#include <expected>
#include <mutex>
#include <optional>
#include <string_view>
#include <vector>

#include "cpu/cpu.h"
#include "internal/common/error.h"

namespace cpu {

// Ticks per second of the stat file's counters: 100 while the start-up readings are seeded, then
// sysconf(_SC_CLK_TCK). Written only at start-up (and by testing::Restart).
extern double ClocksPerSec;

// NOLINTNEXTLINE(readability-identifier-naming): the record's established name
struct lastPercent {
  std::mutex lock;
  std::optional<std::vector<TimesStat>> lastCPUTimes;
  std::optional<std::vector<TimesStat>> lastPerCPUTimes;
  // When the remembered readings were begun, on the monotonic clock.
  std::chrono::steady_clock::time_point lastCPUTaken{};
  std::chrono::steady_clock::time_point lastPerCPUTaken{};
};
extern lastPercent lastCPUPercent;

[[nodiscard]] std::expected<TimesStat, common::Error> parseStatLine(std::string_view line);

struct AllBusy {
  double All;
  double Busy;
};
[[nodiscard]] AllBusy getAllBusy(const TimesStat& t);
[[nodiscard]] double calculateBusy(const TimesStat& t1, const TimesStat& t2);
[[nodiscard]] std::expected<std::vector<double>, common::Error> calculateAllBusy(
    const std::vector<TimesStat>& t1, const std::vector<TimesStat>& t2);
// Compares `fresh`, begun at `fresh_taken`, with the remembered reading `last`, begun at
// `last_taken` (the caller holds lastCPUPercent.lock): in the order the two were taken, and the
// later of them becomes the remembered one.
[[nodiscard]] std::expected<std::vector<double>, common::Error> compareWithLast(
    std::optional<std::vector<TimesStat>>& last, std::chrono::steady_clock::time_point& last_taken,
    std::vector<TimesStat> fresh, std::chrono::steady_clock::time_point fresh_taken);
[[nodiscard]] std::expected<std::vector<double>, common::Error> percentUsedFromLastCall(
    bool percpu);

using SysconfFunc = long (*)(int);

namespace testing {
// Runs the start-up sequence again: ClocksPerSec back to 100, seed both remembered readings from
// the current HOST_PROC, then take the tick rate from `sysconf_func`.
void Restart(SysconfFunc sysconf_func);
}  // namespace testing

}  // namespace cpu
