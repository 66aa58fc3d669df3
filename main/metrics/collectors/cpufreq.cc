/*
 * Reads the clock frequencies of the CPUs from sysfs and writes them as gauges in hertz.
 * ReadCpufreq gathers one record per CPU first, and Cpufreq then goes through the records once per
 * metric family, since the samples of a family belong together under its header. A failed read
 * therefore ends the scrape before anything is written.
 */
#include "main/metrics/collectors/cpufreq.h"

#include <string_view>
#include <utility>

#include "internal/common/env.h"
#include "main/metrics/collectors/source.h"
#include "main/metrics/registry.h"

namespace app::metrics {

std::expected<std::vector<CpufreqCpu>, common::Error> ReadCpufreq(const std::string& dir) {
  const std::string base = dir + "/cpu";
  // A frequency driver covers every CPU, the first one too: where cpu0 has none, no CPU has, and
  // one look saves one a CPU.
  if (!IsDirectory(base + "0/cpufreq/")) return std::vector<CpufreqCpu>{};
  // The numbers are strings in numeric order, so 10 comes after 2.
  const auto numbers = NumberedEntries(dir, "cpu");
  if (!numbers) return std::unexpected(numbers.error());
  std::vector<CpufreqCpu> cpus;
  for (const std::string& n : *numbers) {
    const std::string policy = base + n + "/cpufreq/";
    // A CPU without a policy is left out, which leaves gaps: a record's index is not its CPU
    // number.
    if (!IsDirectory(policy)) continue;
    CpufreqCpu cpu;
    cpu.Cpu = n;
    // Pairs each file with the address of the field it fills. The table is built anew for each CPU
    // because the addresses point into this iteration's record.
    const std::pair<std::string_view, std::optional<std::int64_t>*> files[] = {
        {"cpuinfo_cur_freq", &cpu.CurKhz},        {"cpuinfo_max_freq", &cpu.MaxKhz},
        {"cpuinfo_min_freq", &cpu.MinKhz},        {"scaling_cur_freq", &cpu.ScalingCurKhz},
        {"scaling_max_freq", &cpu.ScalingMaxKhz}, {"scaling_min_freq", &cpu.ScalingMinKhz},
    };
    for (const auto& [file, slot] : files) {
      auto v = AttributeSigned(policy + std::string(file));
      // An attribute without a value arrives as an empty optional and is stored as such; text that
      // is not a number ends the whole read.
      if (!v) return std::unexpected(std::move(v.error()));
      *slot = *v;
    }
    // Moved last, once the pointers in the table above are no longer used.
    cpus.push_back(std::move(cpu));
  }
  return cpus;
}

namespace collectors {

std::expected<void, common::Error> Cpufreq(Context& ctx) {
  using Member = std::optional<std::int64_t> CpufreqCpu::*;
  // Each row ties a family to the record field that holds its value, so adding a metric means
  // adding a row here and a file in ReadCpufreq.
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
      // An empty field gives no sample rather than a 0. Otherwise kHz become hertz: 1900123 is
      // written as 1900123000.
      if (const auto& khz = c.*member) ctx.out.Add({{"cpu", c.Cpu}}, *khz * 1000);
    }
  }
  return {};
}

}  // namespace collectors

}  // namespace app::metrics
