/*
 * Turns the scheduler's per-CPU lines into three counter families. ReadSchedstat parses the file
 * into records, keeping the last three of the nine counters it demands, and the collector walks
 * those records once per family, scaling nanoseconds to seconds on output. A malformed CPU line
 * fails the whole read, so no family is begun from a partial result.
 */
#include "main/metrics/collectors/schedstat.h"

#include <algorithm>
#include <string_view>

#include "internal/common/env.h"
#include "internal/common/text.h"
#include "main/metrics/collectors/source.h"
#include "main/metrics/registry.h"
#include "main/metrics/sources.h"

namespace app::metrics {

std::expected<std::vector<SchedCpu>, common::Error> ReadSchedstat(const std::string& path) {
  std::vector<SchedCpu> cpus;
  SourceLines lines(path);
  if (lines.Missing()) return cpus;
  std::string_view line;
  while (lines.Next(line)) {
    common::Fields fields(line);
    std::string_view name;
    // The size check is needed because all_of is true for an empty range: a bare "cpu" would
    // otherwise pass as a CPU with no number.
    if (!fields.Next(name) || !name.starts_with("cpu") || name.size() == 3 ||
        !std::all_of(name.begin() + 3, name.end(), [](char c) { return c >= '0' && c <= '9'; })) {
      continue;
    }
    SchedCpu& cpu = cpus.emplace_back();
    cpu.Cpu = std::string(name.substr(3));
    // These point into the vector's last element, so they hold only until the next emplace_back,
    // which comes with the next CPU line.
    std::uint64_t* const slots[] = {&cpu.RunningNanoseconds, &cpu.WaitingNanoseconds,
                                    &cpu.Timeslices};
    std::string_view f;
    // Columns 0 to 5 are parsed and dropped, so a bad number there still fails the line; column 6
    // goes to slots[0] and column 8 to slots[2]. Columns past the ninth are not looked at.
    for (std::size_t i = 0; i < 9; ++i) {
      if (!fields.Next(f)) return std::unexpected(lines.Fault("fewer than 9 counters"));
      const auto v = common::parseUint(f);
      if (!v) return std::unexpected(lines.Fault(v.error().message));
      if (i >= 6) *slots[i - 6] = *v;
    }
  }
  // Next also ends the loop on a read error, which must not pass for the end of the file.
  if (const auto& failure = lines.Failure()) return std::unexpected(*failure);
  return cpus;
}

namespace collectors {

std::expected<void, common::Error> Schedstat(Context& ctx) {
  static constexpr Family kRunning{"node_schedstat_running_seconds_total", Type::kCounter,
                                   "Seconds tasks spent running on the CPU."};
  static constexpr Family kWaiting{"node_schedstat_waiting_seconds_total", Type::kCounter,
                                   "Seconds tasks spent ready to run, waiting for the CPU."};
  static constexpr Family kSlices{"node_schedstat_timeslices_total", Type::kCounter,
                                  "Timeslices the CPU ran."};
  const auto cpus = ReadSchedstat(common::HostProcPath("schedstat"));
  if (!cpus) return std::unexpected(cpus.error());
  // Keyed by CPU number, since a number listed twice would repeat a label set within a family.
  const auto unique = UniqueBy(*cpus, [](const SchedCpu& c) -> std::string_view { return c.Cpu; });
  ctx.out.Begin(kRunning);
  for (const auto& [cpu, c] : unique) {
    ctx.out.Add({{"cpu", cpu}}, static_cast<double>(c->RunningNanoseconds) / 1e9);
  }
  ctx.out.Begin(kWaiting);
  for (const auto& [cpu, c] : unique) {
    ctx.out.Add({{"cpu", cpu}}, static_cast<double>(c->WaitingNanoseconds) / 1e9);
  }
  ctx.out.Begin(kSlices);
  for (const auto& [cpu, c] : unique) ctx.out.Add({{"cpu", cpu}}, c->Timeslices);
  return {};
}

}  // namespace collectors

}  // namespace app::metrics
