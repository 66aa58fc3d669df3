#include "main/metrics/collectors/cpufreq.h"

#include <gtest/gtest.h>

namespace app::metrics {
namespace {

// The fixture follows the kernel's Documentation/ABI/testing/sysfs-devices-system-cpu and
// Documentation/admin-guide/pm/cpufreq.rst: kHz in cpuinfo_* and scaling_*, one cpufreq
// directory per CPU that has a policy.
TEST(ReadCpufreq, ReadsEveryCpuWithAPolicyInNumberOrder) {
  const auto cpus = ReadCpufreq(TESTDATA_DIR "/cpufreq/laptop");
  ASSERT_TRUE(cpus) << cpus.error().message;
  ASSERT_EQ(cpus->size(), 3u);  // cpu3 has no cpufreq directory
  const CpufreqCpu& c0 = (*cpus)[0];
  EXPECT_EQ(c0.Cpu, "0");
  EXPECT_EQ(c0.CurKhz, 1800000);
  EXPECT_EQ(c0.MaxKhz, 3500000);
  EXPECT_EQ(c0.MinKhz, 800000);
  EXPECT_EQ(c0.ScalingCurKhz, 1900123);
  EXPECT_EQ(c0.ScalingMaxKhz, 3400000);
  EXPECT_EQ(c0.ScalingMinKhz, 400000);
  EXPECT_EQ((*cpus)[1].Cpu, "2");
  EXPECT_EQ((*cpus)[1].ScalingCurKhz, 1500000);
  EXPECT_EQ((*cpus)[2].Cpu, "10");
  EXPECT_EQ((*cpus)[2].CurKhz, std::nullopt);  // intel_pstate gives no cpuinfo_cur_freq
  EXPECT_EQ((*cpus)[2].MaxKhz, 3500000);

  EXPECT_TRUE(ReadCpufreq(TESTDATA_DIR "/cpufreq/absent").value().empty());
  const auto bad = ReadCpufreq(TESTDATA_DIR "/cpufreq/not_number");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message, TESTDATA_DIR "/cpufreq/not_number/devices/system/cpu/cpu0/"
                                              R"(cpufreq/scaling_cur_freq: parseInt: parsing )"
                                              R"("<unsupported>": invalid syntax)");
}

}  // namespace
}  // namespace app::metrics
