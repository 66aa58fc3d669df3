#include "main/metrics/collectors/cpufreq.h"

#include <string_view>
#include <utility>

#include "main/metrics/collectors/source.h"

namespace app::metrics {

std::expected<std::vector<CpufreqCpu>, common::Error> ReadCpufreq(const std::string& sys) {
  const std::string base = sys + "/devices/system/cpu/cpu";
  const auto numbers = NumberedEntries(sys + "/devices/system/cpu", "cpu");
  if (!numbers) return std::unexpected(numbers.error());
  std::vector<CpufreqCpu> cpus;
  for (const std::string& n : *numbers) {
    const std::string dir = base + n + "/cpufreq/";
    if (!IsDirectory(dir)) continue;
    CpufreqCpu cpu;
    cpu.Cpu = n;
    const std::pair<std::string_view, std::optional<std::int64_t>*> files[] = {
        {"cpuinfo_cur_freq", &cpu.CurKhz},        {"cpuinfo_max_freq", &cpu.MaxKhz},
        {"cpuinfo_min_freq", &cpu.MinKhz},        {"scaling_cur_freq", &cpu.ScalingCurKhz},
        {"scaling_max_freq", &cpu.ScalingMaxKhz}, {"scaling_min_freq", &cpu.ScalingMinKhz},
    };
    for (const auto& [file, slot] : files) {
      auto v = ReadSignedAttribute(dir + std::string(file));
      if (!v) return std::unexpected(std::move(v.error()));
      *slot = *v;
    }
    cpus.push_back(std::move(cpu));
  }
  return cpus;
}

}  // namespace app::metrics
