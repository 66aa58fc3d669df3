/*
 * Runs the cpu collector on fixture trees and compares the text it writes, or the reason it fails,
 * with what each stat file should give. The collector is fetched from the registry by name, so its
 * registration is exercised too. The last test also calls cpu::Percent before and after a scrape,
 * because both read the stat file and Percent depends on a reading kept between calls.
 */
#include <chrono>
#include <string>
#include <tuple>

#include <gtest/gtest.h>

#include "cpu/cpu.h"
#include "internal/common/testing/scoped_env.h"
#include "main/metrics/collectors/testing.h"

namespace app::metrics {
namespace {

using testing::RunCollector;
using testing::Tree;

Collect cpu() {
  return FindCollector("cpu")->collect;
}

// The expected values are ticks divided by the system's clock rate: at 100 ticks a second, 25
// iowait ticks read 0.25. Modes come in the order of the collector's table, not in the column
// order of the stat file.
TEST(CpuCollector, WritesEachModeOfEachCpu) {
  const auto got = RunCollector(cpu(), Tree("cpu", "two_cpus"));
  ASSERT_FALSE(got.error) << got.Why();
  EXPECT_EQ(got.text, R"(# HELP node_cpu_seconds_total Seconds the CPUs spent in each mode, from the stat file.
# TYPE node_cpu_seconds_total counter
node_cpu_seconds_total{cpu="0",mode="idle"} 40
node_cpu_seconds_total{cpu="0",mode="iowait"} 0.25
node_cpu_seconds_total{cpu="0",mode="irq"} 0.02
node_cpu_seconds_total{cpu="0",mode="nice"} 0.05
node_cpu_seconds_total{cpu="0",mode="softirq"} 0.03
node_cpu_seconds_total{cpu="0",mode="steal"} 0.01
node_cpu_seconds_total{cpu="0",mode="system"} 0.75
node_cpu_seconds_total{cpu="0",mode="user"} 1.5
node_cpu_seconds_total{cpu="1",mode="idle"} 40
node_cpu_seconds_total{cpu="1",mode="iowait"} 0.25
node_cpu_seconds_total{cpu="1",mode="irq"} 0.03
node_cpu_seconds_total{cpu="1",mode="nice"} 0.05
node_cpu_seconds_total{cpu="1",mode="softirq"} 0.04
node_cpu_seconds_total{cpu="1",mode="steal"} 0.02
node_cpu_seconds_total{cpu="1",mode="system"} 0.75
node_cpu_seconds_total{cpu="1",mode="user"} 1.5
# HELP node_cpu_guest_seconds_total Seconds the CPUs spent running guests' virtual CPUs (also counted in user and nice).
# TYPE node_cpu_guest_seconds_total counter
node_cpu_guest_seconds_total{cpu="0",mode="nice"} 0
node_cpu_guest_seconds_total{cpu="0",mode="user"} 0.01
node_cpu_guest_seconds_total{cpu="1",mode="nice"} 0.01
node_cpu_guest_seconds_total{cpu="1",mode="user"} 0.01
)");
}

TEST(CpuCollector, FailsWithoutCpuLinesOrOnAFieldThatIsNotANumber) {
  // Kept in a variable because the expected message contains the path of the file that was read.
  const std::string tree = Tree("cpu", "no_cpu_lines");
  EXPECT_EQ(RunCollector(cpu(), tree).Why(), "no cpu lines in " + tree + "/proc/stat");
  // One bad field fails the whole scrape with parseUint's own message.
  EXPECT_EQ(RunCollector(cpu(), Tree("cpu", "bad_field")).Why(),
            "parseUint: parsing \"2x\": invalid syntax");
}

// A malformed file that names a CPU twice still gives one series set for it, the first.
TEST(CpuCollector, TakesTheFirstOfARepeatedCpu) {
  const auto got = RunCollector(cpu(), Tree("cpu", "repeated_cpu"));
  ASSERT_FALSE(got.error);
  // The newline ends the match, so a longer value such as 0.012 would not pass for 0.01.
  EXPECT_NE(got.text.find("node_cpu_seconds_total{cpu=\"0\",mode=\"idle\"} 0.01\n"),
            std::string::npos);
  EXPECT_EQ(got.text.find("node_cpu_seconds_total{cpu=\"0\",mode=\"idle\"} 0.02"),
            std::string::npos);
}

// The CPU reader's remembered times belong to /: a scrape between two of its calls must not move
// them, or the second call would measure from the scrape instead of from the first call.
TEST(CpuCollector, LeavesTheBusyPercentageAlone) {
  {
    common::testing::ScopedEnv env("HOST_PROC", (Tree("cpu", "before") + "/proc").c_str());
    // Whatever it compares with, it remembers this reading.
    std::ignore = cpu::Percent(std::chrono::nanoseconds(0), false);
  }
  // Scrapes the same tree that the second Percent call reads. Had the scrape replaced the
  // remembered times, that call would compare equal readings and could not find 50.
  const auto got = RunCollector(cpu(), Tree("cpu", "after"));
  EXPECT_NE(got.text.find("node_cpu_seconds_total{cpu=\"0\""), std::string::npos);
  common::testing::ScopedEnv env("HOST_PROC", (Tree("cpu", "after") + "/proc").c_str());
  const auto busy = cpu::Percent(std::chrono::nanoseconds(0), false);
  ASSERT_TRUE(busy.has_value());
  // With false as the second argument the result is a single figure, not one for each CPU.
  ASSERT_EQ(busy->size(), 1u);
  EXPECT_DOUBLE_EQ((*busy)[0], 50.0);
}

}  // namespace
}  // namespace app::metrics
