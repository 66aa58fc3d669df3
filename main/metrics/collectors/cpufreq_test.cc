/*
 * Checks cpufreq at two levels on fixture directories: the records ReadCpufreq returns, in kHz,
 * and the text the registered collector writes, in hertz. Both use the laptop fixture, so a value
 * can be followed from one test to the other.
 */
#include "main/metrics/collectors/cpufreq.h"

#include <gtest/gtest.h>

#include "main/metrics/collectors/testing.h"

namespace app::metrics {
namespace {

// The fixture follows the kernel's Documentation/ABI/testing/sysfs-devices-system-cpu and
// Documentation/admin-guide/pm/cpufreq.rst: kHz in cpuinfo_* and scaling_*, one cpufreq
// directory per CPU that has a policy.
TEST(ReadCpufreq, ReadsEveryCpuWithAPolicyInNumberOrder) {
  const auto cpus = ReadCpufreq(TESTDATA_DIR "/cpufreq/laptop/sys/devices/system/cpu");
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
  // The second record is CPU 2 and the third CPU 10: gaps are closed up, and the order is by
  // number, where sorting as text would put 10 before 2.
  EXPECT_EQ((*cpus)[1].Cpu, "2");
  EXPECT_EQ((*cpus)[1].ScalingCurKhz, 1500000);
  EXPECT_EQ((*cpus)[2].Cpu, "10");
  EXPECT_EQ((*cpus)[2].CurKhz, std::nullopt);  // intel_pstate gives no cpuinfo_cur_freq
  // The missing current frequency does not cost the CPU its other values.
  EXPECT_EQ((*cpus)[2].MaxKhz, 3500000);

  // A tree without frequency scaling is a success with no records; value() would throw if it were
  // an error.
  EXPECT_TRUE(ReadCpufreq(TESTDATA_DIR "/cpufreq/absent/sys/devices/system/cpu").value().empty());
  const auto bad = ReadCpufreq(TESTDATA_DIR "/cpufreq/not_number/sys/devices/system/cpu");
  ASSERT_FALSE(bad);
  // The message names the file as well as the text that failed to parse. The adjacent literals
  // join into one string, the raw ones sparing the escapes for the quotes.
  EXPECT_EQ(bad.error().message, TESTDATA_DIR
            "/cpufreq/not_number/sys/devices/system/cpu/cpu0/"
            R"(cpufreq/scaling_cur_freq: parseInt: parsing )"
            R"("<unsupported>": invalid syntax)");
}

// CPUs 2 and 10 have no node_cpu_frequency_hertz line because they lack that value, yet they
// appear under the other families. The figures are the kHz of the fixture times 1000, so 1900123
// becomes 1900123000.
TEST(CpufreqCollector, WritesHertz) {
  const auto got =
      testing::RunCollector(FindCollector("cpufreq")->collect, testing::Tree("cpufreq", "laptop"));
  ASSERT_FALSE(got.error) << testing::ErrorText(got.error);
  EXPECT_EQ(testing::WithoutHelp(got.text), R"(# TYPE node_cpu_frequency_hertz gauge
node_cpu_frequency_hertz{cpu="0"} 1800000000
# TYPE node_cpu_frequency_max_hertz gauge
node_cpu_frequency_max_hertz{cpu="0"} 3500000000
node_cpu_frequency_max_hertz{cpu="2"} 2000000000
node_cpu_frequency_max_hertz{cpu="10"} 3500000000
# TYPE node_cpu_frequency_min_hertz gauge
node_cpu_frequency_min_hertz{cpu="0"} 800000000
node_cpu_frequency_min_hertz{cpu="2"} 1000000000
node_cpu_frequency_min_hertz{cpu="10"} 800000000
# TYPE node_cpu_scaling_frequency_hertz gauge
node_cpu_scaling_frequency_hertz{cpu="0"} 1900123000
node_cpu_scaling_frequency_hertz{cpu="2"} 1500000000
node_cpu_scaling_frequency_hertz{cpu="10"} 800000000
# TYPE node_cpu_scaling_frequency_max_hertz gauge
node_cpu_scaling_frequency_max_hertz{cpu="0"} 3400000000
node_cpu_scaling_frequency_max_hertz{cpu="2"} 2000000000
node_cpu_scaling_frequency_max_hertz{cpu="10"} 3500000000
# TYPE node_cpu_scaling_frequency_min_hertz gauge
node_cpu_scaling_frequency_min_hertz{cpu="0"} 400000000
node_cpu_scaling_frequency_min_hertz{cpu="2"} 1000000000
node_cpu_scaling_frequency_min_hertz{cpu="10"} 800000000
)");
}

}  // namespace
}  // namespace app::metrics
