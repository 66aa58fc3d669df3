/*
 * Checks the schedstat collector's full output on a two-CPU fixture, then calls ReadSchedstat
 * directly on broken files to pin its error text. The direct calls take a file path, built by
 * fixture(), while the collector is given the root of a tree and finds the file itself.
 */
#include "main/metrics/collectors/schedstat.h"

#include <gtest/gtest.h>

#include "main/metrics/collectors/testing.h"

namespace app::metrics {
namespace {

std::string fixture(const char* name) {
  return std::string(TESTDATA_DIR "/schedstat/") + name + "/proc/schedstat";
}

// The fixture is version 15 of Documentation/scheduler/sched-stats.rst: nine counters a CPU, the
// seventh and eighth in nanoseconds, with a domain line between the CPUs.
TEST(SchedstatCollector, WritesEachCpu) {
  const auto got = testing::RunCollector(FindCollector("schedstat")->collect,
                                         testing::Tree("schedstat", "two_cpus"));
  ASSERT_FALSE(got.error) << testing::ErrorText(got.error);
  // Running and waiting times are nanoseconds divided by 1e9, so 2045936778163039 is written as
  // 2045936.778163039; timeslices are plain counts and stay whole.
  EXPECT_EQ(testing::WithoutHelp(got.text), R"(# TYPE node_schedstat_running_seconds_total counter
node_schedstat_running_seconds_total{cpu="0"} 2045936.778163039
node_schedstat_running_seconds_total{cpu="1"} 1949735.210150052
# TYPE node_schedstat_waiting_seconds_total counter
node_schedstat_waiting_seconds_total{cpu="0"} 343796.328169361
node_schedstat_waiting_seconds_total{cpu="1"} 336926.543697045
# TYPE node_schedstat_timeslices_total counter
node_schedstat_timeslices_total{cpu="0"} 4767485306
node_schedstat_timeslices_total{cpu="1"} 5022483066
)");
  testing::ExpectNothingWithoutSource("schedstat");
}

// Lines passed over still count towards the line number reported. The "-7" case shows that a
// signed value is refused rather than wrapped to a huge unsigned one.
TEST(ReadSchedstat, MalformedCpuLinesFail) {
  const struct {
    const char* name;
    const char* want;
  } cases[] = {
      {"short", " line 3: fewer than 9 counters"},
      {"bad_number", R"( line 3: parseUint: parsing "-7": invalid syntax)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto got = ReadSchedstat(fixture(c.name));
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message, fixture(c.name) + c.want);
  }
}

}  // namespace
}  // namespace app::metrics
