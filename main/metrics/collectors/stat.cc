// stat: the kernel's activity counters from the stat file: context switches, interrupts, forks,
// processes running and blocked, and the boot time.

#include <cstdint>
#include <optional>
#include <string_view>

#include "internal/common/env.h"
#include "internal/common/text.h"
#include "main/metrics/registry.h"
#include "main/metrics/sources.h"

namespace app::metrics::collectors {
namespace {

struct Row {
  std::string_view key;  // the line's first field
  Family family;
};

constexpr Row kRows[] = {
    {"btime",
     {"node_boot_time_seconds", Type::kGauge,
      "Time the machine booted, in seconds since the epoch."}},
    {"ctxt",
     {"node_context_switches_total", Type::kCounter, "Context switches since boot, all CPUs."}},
    {"processes",
     {"node_forks_total", Type::kCounter, "Processes and threads created since boot."}},
    {"intr", {"node_intr_total", Type::kCounter, "Interrupts serviced since boot, all kinds."}},
    {"procs_blocked",
     {"node_procs_blocked", Type::kGauge, "Processes waiting for input or output to finish."}},
    {"procs_running", {"node_procs_running", Type::kGauge, "Processes on a CPU or ready to run."}},
};

}  // namespace

// Each family from the first number of its line; a line the kernel does not write leaves its
// family out, and a number that does not parse fails the reading.
std::expected<void, common::Error> Stat(Context& ctx) {
  // The text the cpu collector reads too, read once for both.
  const auto& text = ctx.files.Read(common::HostProcPath("stat"));
  if (!text) return std::unexpected(text.error());
  std::optional<std::uint64_t> values[std::size(kRows)];
  TextLines lines(*text);
  std::string_view line;
  while (lines.Next(line)) {
    // The per-CPU lines come first and are most of the lines: skip them on their first bytes.
    if (line.starts_with("cpu")) continue;
    common::Fields fields(line);
    std::string_view key, number;
    if (!fields.Next(key) || !fields.Next(number)) continue;
    for (std::size_t i = 0; i < std::size(kRows); ++i) {
      if (kRows[i].key != key || values[i]) continue;
      const auto v = common::parseUint(number);
      if (!v) return std::unexpected(v.error());
      values[i] = *v;
    }
  }
  for (std::size_t i = 0; i < std::size(kRows); ++i) {
    if (const auto& v = values[i]) ctx.out.Single(kRows[i].family, *v);
  }
  return {};
}

}  // namespace app::metrics::collectors
