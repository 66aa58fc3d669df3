#include <time.h>

#include <cstdlib>
#include <string>

#include <gtest/gtest.h>

#include "main/metrics/collectors/testing.h"

namespace app::metrics {
namespace {

using testing::RunCollector;

double clockSeconds(clockid_t clock) {
  timespec ts{};
  ::clock_gettime(clock, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

double value(const std::string& text, const std::string& series) {
  const auto at = text.find("\n" + series + " ");
  if (at == std::string::npos) return -1;
  return std::strtod(text.c_str() + at + series.size() + 2, nullptr);
}

// The clocks as the kernel has them at the moment of the scrape.
TEST(TimeCollector, ReadsTheSystemClock) {
  const double before = clockSeconds(CLOCK_REALTIME);
  const auto got = RunCollector(FindCollector("time")->collect, "/nonexistent");
  const double after = clockSeconds(CLOCK_REALTIME);
  ASSERT_FALSE(got.error) << got.error->message;
  const double now = value(got.text, "node_time_seconds");
  EXPECT_GE(now, before);
  EXPECT_LE(now, after);
}

}  // namespace
}  // namespace app::metrics
