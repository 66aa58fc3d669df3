#pragma once
// The cpufreq collector: each CPU's clock frequency, now and at its hardware and policy limits
// (node_cpu_frequency{,_max,_min}_hertz from cpuinfo_*,
// node_cpu_scaling_frequency{,_max,_min}_hertz from scaling_*), from the cpufreq directories under
// devices/system/cpu in sysfs.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "internal/common/error.h"

namespace app::metrics {

// The kernel's kHz figures; an attribute the driver lacks or cannot read now stays empty
// (cpuinfo_cur_freq, for one, is readable by root only).
struct CpufreqCpu {
  std::string Cpu;  // the number of cpuN
  std::optional<std::int64_t> CurKhz, MaxKhz, MinKhz;
  std::optional<std::int64_t> ScalingCurKhz, ScalingMaxKhz, ScalingMinKhz;
};

// Every cpuN under `dir` (devices/system/cpu in sysfs) that has a cpufreq directory, in CPU
// order. None on a machine without frequency scaling (most virtual machines).
[[nodiscard]] std::expected<std::vector<CpufreqCpu>, common::Error> ReadCpufreq(
    const std::string& dir);

}  // namespace app::metrics
