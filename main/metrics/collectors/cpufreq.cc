#include "main/metrics/collectors/cpufreq.h"

#include <string_view>
#include <utility>

#include "internal/common/env.h"
#include "internal/common/hostfile.h"
#include "internal/common/text.h"
#include "main/metrics/collectors/source.h"
#include "main/metrics/registry.h"

namespace app::metrics {

std::expected<std::vector<CpufreqCpu>, common::Error> ReadCpufreq(const std::string& dir) {
  static constexpr std::string_view kFiles[] = {"cpuinfo_cur_freq", "cpuinfo_max_freq",
                                                "cpuinfo_min_freq", "scaling_cur_freq",
                                                "scaling_max_freq", "scaling_min_freq"};
  static constexpr std::optional<std::int64_t> CpufreqCpu::*kSlots[] = {
      &CpufreqCpu::CurKhz,        &CpufreqCpu::MaxKhz,        &CpufreqCpu::MinKhz,
      &CpufreqCpu::ScalingCurKhz, &CpufreqCpu::ScalingMaxKhz, &CpufreqCpu::ScalingMinKhz};
  // Six files a CPU, each a few system calls to open and close: kept open and re-read, so a
  // machine of many CPUs costs a pread a figure.
  static common::KeptDirectories& kept = *new common::KeptDirectories;
  // A frequency driver covers every CPU, the first one too: where cpu0 has none, no CPU has, and
  // one look saves one a CPU.
  if (!IsDirectory(dir + "/cpu0/cpufreq/")) return std::vector<CpufreqCpu>{};
  const auto numbers = NumberedEntries(dir, "cpu");
  if (!numbers) return std::unexpected(numbers.error());
  std::vector<CpufreqCpu> cpus;
  std::vector<std::expected<std::string, common::Error>> texts;
  std::string policy;
  for (const std::string& n : *numbers) {
    policy = dir;
    policy += "/cpu";
    policy += n;
    policy += "/cpufreq";
    // No policy directory: the CPU is offline or has no frequency scaling.
    if (!kept.Read(policy, kFiles, texts)) continue;
    CpufreqCpu& cpu = cpus.emplace_back();
    cpu.Cpu = n;
    for (std::size_t i = 0; i < std::size(kFiles); ++i) {
      // An attribute the driver lacks or cannot give now (cpuinfo_cur_freq is root's) is empty.
      if (!texts[i]) continue;
      const auto v = parseInt(common::TrimSpace(*texts[i]));
      if (!v) {
        return std::unexpected(
            common::Error{common::ErrorKind::kParse,
                          policy + "/" + std::string(kFiles[i]) + ": " + v.error().message});
      }
      cpu.*kSlots[i] = *v;
    }
  }
  kept.Sweep();
  return cpus;
}

namespace collectors {

std::expected<void, common::Error> Cpufreq(Context& ctx) {
  using Member = std::optional<std::int64_t> CpufreqCpu::*;
  static constexpr std::pair<Family, Member> kRows[] = {
      {{"node_cpu_frequency_hertz", Type::kGauge,
        "The CPU's clock frequency now as the hardware reports it, in hertz."},
       &CpufreqCpu::CurKhz},
      {{"node_cpu_frequency_max_hertz", Type::kGauge,
        "Highest clock frequency the CPU's hardware offers, in hertz."},
       &CpufreqCpu::MaxKhz},
      {{"node_cpu_frequency_min_hertz", Type::kGauge,
        "Lowest clock frequency the CPU's hardware offers, in hertz."},
       &CpufreqCpu::MinKhz},
      {{"node_cpu_scaling_frequency_hertz", Type::kGauge,
        "The CPU's clock frequency now as its scaling driver sees it, in hertz."},
       &CpufreqCpu::ScalingCurKhz},
      {{"node_cpu_scaling_frequency_max_hertz", Type::kGauge,
        "Highest clock frequency the CPU's scaling policy allows, in hertz."},
       &CpufreqCpu::ScalingMaxKhz},
      {{"node_cpu_scaling_frequency_min_hertz", Type::kGauge,
        "Lowest clock frequency the CPU's scaling policy allows, in hertz."},
       &CpufreqCpu::ScalingMinKhz},
  };
  const auto cpus = ReadCpufreq(common::HostSysPath("devices/system/cpu"));
  if (!cpus) return std::unexpected(cpus.error());
  for (const auto& [family, member] : kRows) {
    ctx.out.Begin(family);
    for (const CpufreqCpu& c : *cpus) {
      if (const auto& khz = c.*member) ctx.out.Add({{"cpu", c.Cpu}}, *khz * 1000);
    }
  }
  return {};
}

}  // namespace collectors

}  // namespace app::metrics
