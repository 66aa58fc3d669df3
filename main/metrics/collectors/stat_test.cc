/*
 * Runs the registered stat collector over fixture trees and compares the whole exposition text or
 * the error. The trees cover a complete file, a counter that does not parse and a file with none
 * of the wanted lines.
 */
#include <string>

#include <gtest/gtest.h>

#include "main/metrics/collectors/testing.h"

namespace app::metrics {
namespace {

using testing::RunCollector;
using testing::Tree;

// The collector has to be registered under this name, since the result is dereferenced at once.
Collect stat() {
  return FindCollector("stat")->collect;
}

TEST(StatCollector, WritesTheKernelsCounters) {
  const auto got = RunCollector(stat(), Tree("stat", "typical"));
  ASSERT_FALSE(got.error) << got.Why();
  // The families come in the order of the collector's table, not of the file's lines, since it
  // gathers the values before it writes.
  EXPECT_EQ(got.text, R"(# HELP node_boot_time_seconds Time the machine booted, in seconds since the epoch.
# TYPE node_boot_time_seconds gauge
node_boot_time_seconds 1797827203
# HELP node_context_switches_total Context switches since boot, all CPUs.
# TYPE node_context_switches_total counter
node_context_switches_total 3850463
# HELP node_forks_total Processes and threads created since boot.
# TYPE node_forks_total counter
node_forks_total 10453
# HELP node_intr_total Interrupts serviced since boot, all kinds.
# TYPE node_intr_total counter
node_intr_total 2047293
# HELP node_procs_blocked Processes waiting for input or output to finish.
# TYPE node_procs_blocked gauge
node_procs_blocked 0
# HELP node_procs_running Processes on a CPU or ready to run.
# TYPE node_procs_running gauge
node_procs_running 3
)");
}

TEST(StatCollector, FailsOnACounterThatIsNotANumber) {
  const auto got = RunCollector(stat(), Tree("stat", "bad_ctxt"));
  ASSERT_TRUE(got.error);
  // The message carries no path: Stat passes parseUint's error on as it is.
  EXPECT_EQ(got.Why(), "parseUint: parsing \"12x\": invalid syntax");
}

// A line the kernel does not write leaves its family out rather than claiming 0.
TEST(StatCollector, LeavesOutWhatTheFileLacks) {
  const auto got = RunCollector(stat(), Tree("stat", "cpu_lines_only"));
  ASSERT_FALSE(got.error);
  EXPECT_EQ(got.text, "");
}

}  // namespace
}  // namespace app::metrics
