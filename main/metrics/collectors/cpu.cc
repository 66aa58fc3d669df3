// cpu: seconds each CPU spent in each mode, from the cpuN lines of the stat file, which the stat
// collector reads in the same scrape.

#include <unistd.h>

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "internal/common/env.h"
#include "internal/common/text.h"
#include "main/metrics/registry.h"
#include "main/metrics/sources.h"

namespace app::metrics::collectors {
namespace {

constexpr Family kSeconds{"node_cpu_seconds_total", Type::kCounter,
                          "Seconds the CPUs spent in each mode, from the stat file."};
constexpr Family kGuestSeconds{
    "node_cpu_guest_seconds_total", Type::kCounter,
    "Seconds the CPUs spent running guests' virtual CPUs (also counted in user and nice)."};

// The columns of a cpuN line, in the kernel's order (Documentation/filesystems/proc.rst).
enum Column : std::uint8_t {
  kUser,
  kNice,
  kSystem,
  kIdle,
  kIowait,
  kIrq,
  kSoftirq,
  kSteal,
  kGuest,
  kGuestNice,
  kColumns
};

struct CpuLine {
  std::string_view name;  // after "cpu"
  std::array<std::uint64_t, kColumns> ticks{};
};

// The ticks of a "cpuN ..." line; columns a kernel does not write (before 2.6.33) stay 0. A
// field that is not a plain number fails.
std::expected<CpuLine, common::Error> parseCpuLine(std::string_view line) {
  CpuLine cpu;
  common::Fields fields(line);
  std::string_view f;
  fields.Next(f);
  cpu.name = f.substr(3);
  for (std::size_t c = 0; c < kColumns && fields.Next(f); ++c) {
    const auto v = common::parseUint(f);
    if (!v) return std::unexpected(v.error());
    cpu.ticks[c] = *v;
  }
  return cpu;
}

}  // namespace

std::expected<void, common::Error> Cpu(Context& ctx) {
  // The raw counters, not the busy percentage: that reader replaces the times GET / compares
  // with.
  const std::string& path = common::HostProcPath("stat");
  const auto& text = ctx.files.Read(path);
  if (!text) return std::unexpected(text.error());
  static const double ticks_per_second = static_cast<double>(::sysconf(_SC_CLK_TCK));
  std::vector<CpuLine> cpus;
  TextLines lines(*text);
  std::string_view line;
  while (lines.Next(line)) {
    // "cpu0 ..." but not the "cpu  ..." sum; the per-CPU lines come first.
    if (!line.starts_with("cpu")) break;
    if (line.size() < 4 || line[3] < '0' || line[3] > '9') continue;
    auto cpu = parseCpuLine(line);
    if (!cpu) return std::unexpected(cpu.error());
    cpus.push_back(*cpu);
  }
  if (cpus.empty()) return std::unexpected(common::Error{common::ErrorKind::kParse, "no cpu lines in " + path});
  const auto unique = UniqueBy(cpus, [](const CpuLine& c) { return c.name; });
  const auto seconds = [&](std::uint64_t ticks) {
    return static_cast<double>(ticks) / ticks_per_second;
  };
  static constexpr std::pair<std::string_view, Column> kModes[] = {
      {"idle", kIdle},       {"iowait", kIowait}, {"irq", kIrq},       {"nice", kNice},
      {"softirq", kSoftirq}, {"steal", kSteal},   {"system", kSystem}, {"user", kUser},
  };
  ctx.out.Begin(kSeconds);
  for (const auto& [name, c] : unique) {
    for (const auto& [mode, column] : kModes) {
      ctx.out.Add({{"cpu", name}, {"mode", mode}}, seconds(c->ticks[column]));
    }
  }
  ctx.out.Begin(kGuestSeconds);
  for (const auto& [name, c] : unique) {
    ctx.out.Add({{"cpu", name}, {"mode", "nice"}}, seconds(c->ticks[kGuestNice]));
    ctx.out.Add({{"cpu", name}, {"mode", "user"}}, seconds(c->ticks[kGuest]));
  }
  return {};
}

}  // namespace app::metrics::collectors
