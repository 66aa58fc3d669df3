#pragma once
// CPU busy percentage from the kernel's cumulative tick counters in <proc>/stat.
// The overall reading is remembered between calls, so each call reports the busy share since the
// previous one; the first call compares with the reading seeded when the process started.

#include <chrono>
#include <expected>
#include <stop_token>
#include <string>
#include <vector>

#include "internal/common/error.h"

namespace cpu {

// Cumulative CPU times of one cpu line, in seconds (ticks / ClocksPerSec).
struct TimesStat {
  std::string CPU;  // "cpu-total" for the overall line, otherwise the name in the file
  double User = 0;
  double System = 0;
  double Idle = 0;
  double Nice = 0;
  double Iowait = 0;
  double Irq = 0;
  double Softirq = 0;
  double Steal = 0;
  double Guest = 0;
  double GuestNice = 0;
};

// Busy percentages, 0..100: one entry for the overall form (possibly none, see the .cc), one per
// CPU for percpu. interval <= 0 compares with the previous call; a positive interval takes two
// readings that far apart and honours cancellation of ctx while it waits.
[[nodiscard]] std::expected<std::vector<double>, common::Error> PercentWithContext(
    std::stop_token ctx, std::chrono::nanoseconds interval, bool percpu);
[[nodiscard]] std::expected<std::vector<double>, common::Error> Percent(
    std::chrono::nanoseconds interval, bool percpu);

// One reading of the stat file: the first line (overall) or the cpuN lines after it (percpu).
// The overall form fails when the first line gives no reading, with why, naming the stat file:
// "no CPU reading from /x/stat: open /x/stat: no such file or directory". The per-CPU form never
// fails; a missing or malformed file gives an empty reading. Percent takes either failure as an
// empty reading.
[[nodiscard]] std::expected<std::vector<TimesStat>, common::Error> TimesWithContext(
    std::stop_token ctx, bool percpu);
[[nodiscard]] std::expected<std::vector<TimesStat>, common::Error> Times(bool percpu);

}  // namespace cpu
