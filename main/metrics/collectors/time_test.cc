/*
 * Tests the time collector through the text it writes, once on a fixture tree with clock sources
 * and once on a path that does not exist. The clock differs on each run, so its sample is only
 * held between two readings taken around the scrape, while the text after it is compared exactly.
 */
#include <time.h>

#include <cstdlib>
#include <string>

#include <gtest/gtest.h>

#include "internal/common/testing/scoped_env.h"
#include "main/metrics/collectors/testing.h"

namespace app::metrics {
namespace {

using testing::RunCollector;
using testing::Tree;

// Uses the same arithmetic as the collector, so both round alike and the readings around the
// scrape still bound its value when they are very close.
double clockSeconds() {
  timespec ts{};
  ::clock_gettime(CLOCK_REALTIME, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

double value(const std::string& text, const std::string& series) {
  // The line feed and the space pin the whole series name at the start of a line, which passes
  // over HELP and TYPE lines. A missing series gives -1, which then fails the lower bound.
  const auto at = text.find("\n" + series + " ");
  if (at == std::string::npos) return -1;
  // The 2 skips that line feed and space; strtod stops at the end of the line.
  return std::strtod(text.c_str() + at + series.size() + 2, nullptr);
}

// The clock as the kernel has it at the moment of the scrape, the zone as TZ names it, and every
// clock source offered.
TEST(TimeCollector, ReadsTheClockZoneAndSources) {
  // POSIX TZ offsets count westward, so -5:30 lies east of UTC: 5 * 3600 + 30 * 60 = 19800. tzset
  // makes the change take effect, as localtime_r need not read TZ itself.
  common::testing::ScopedEnv tz("TZ", "XST-5:30");
  ::tzset();
  const double before = clockSeconds();
  const auto got = RunCollector(FindCollector("time")->collect, Tree("time", "two_sources"));
  const double after = clockSeconds();
  ASSERT_FALSE(got.error) << got.Why();
  const double now = value(got.text, "node_time_seconds");
  EXPECT_GE(now, before);
  EXPECT_LE(now, after);
  const auto at = got.text.find("# HELP node_time_zone_offset_seconds");
  ASSERT_NE(at, std::string::npos);
  // Cut off here because the clock sample before it varies.
  EXPECT_EQ(got.text.substr(at), R"(# HELP node_time_zone_offset_seconds Offset of the local time zone from UTC, in seconds.
# TYPE node_time_zone_offset_seconds gauge
node_time_zone_offset_seconds{time_zone="XST"} 19800
# HELP node_time_clocksource_available_info A clock source the kernel can use, always 1.
# TYPE node_time_clocksource_available_info gauge
node_time_clocksource_available_info{clocksource="tsc",device="0"} 1
node_time_clocksource_available_info{clocksource="kvm-clock",device="0"} 1
node_time_clocksource_available_info{clocksource="acpi_pm",device="0"} 1
# HELP node_time_clocksource_current_info The clock source the kernel uses, always 1.
# TYPE node_time_clocksource_current_info gauge
node_time_clocksource_current_info{clocksource="tsc",device="0"} 1
)");
  ::unsetenv("TZ");
  ::tzset();
}

// Without the clock-source class (an older kernel, a container without /sys) the clock remains.
TEST(TimeCollector, WithoutClockSourcesWritesTheClock) {
  const auto got = RunCollector(FindCollector("time")->collect, "/nonexistent");
  ASSERT_FALSE(got.error) << got.Why();
  EXPECT_NE(got.text.find("\nnode_time_seconds "), std::string::npos);
  // Not even HELP or TYPE may appear: the collector returns before it begins either family.
  EXPECT_EQ(got.text.find("clocksource"), std::string::npos);
}

}  // namespace
}  // namespace app::metrics
