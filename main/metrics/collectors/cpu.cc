// cpu: seconds each CPU spent in each mode, from the cpuN lines of the stat file.

#include <string_view>

#include "cpu/cpu.h"
#include "internal/common/env.h"
#include "main/metrics/registry.h"
#include "main/metrics/sources.h"

namespace app::metrics::collectors {
namespace {

constexpr Family kSeconds{"node_cpu_seconds_total", Type::kCounter,
                          "Seconds the CPUs spent in each mode, from the stat file."};
constexpr Family kGuest{
    "node_cpu_guest_seconds_total", Type::kCounter,
    "Seconds the CPUs spent running guests' virtual CPUs (also counted in user and nice)."};

}  // namespace

std::expected<void, common::Error> Cpu(Context& ctx) {
  // The raw times, not the busy percentage: that reader replaces the times GET / compares with.
  const auto times = cpu::Times(true);
  if (!times) return std::unexpected(times.error());
  if (times->empty()) return std::unexpected(common::Error{"no cpu lines in " + common::HostProc({"stat"})});
  const auto cpus = UniqueBy(*times, [](const cpu::TimesStat& t) {
    std::string_view name = t.CPU;
    if (name.starts_with("cpu")) name.remove_prefix(3);
    return name;
  });
  ctx.out.Begin(kSeconds);
  for (const auto& [name, t] : cpus) {
    const std::pair<std::string_view, double> modes[] = {
        {"idle", t->Idle},       {"iowait", t->Iowait}, {"irq", t->Irq},       {"nice", t->Nice},
        {"softirq", t->Softirq}, {"steal", t->Steal},   {"system", t->System}, {"user", t->User},
    };
    for (const auto& [mode, seconds] : modes) ctx.out.Add({{"cpu", name}, {"mode", mode}}, seconds);
  }
  ctx.out.Begin(kGuest);
  for (const auto& [name, t] : cpus) {
    ctx.out.Add({{"cpu", name}, {"mode", "nice"}}, t->GuestNice);
    ctx.out.Add({{"cpu", name}, {"mode", "user"}}, t->Guest);
  }
  return {};
}

}  // namespace app::metrics::collectors
