/*
 * Compares the formatters' output with exact strings, mostly from tables that sit on the edges
 * between units, days and signs. The local-time test reads the real clock, so it can check only
 * the zone suffix and the position of separators.
 */
#include "main/output/timefmt.h"

#include <ctime>
#include <string>

#include <gtest/gtest.h>

#include "internal/common/testing/scoped_env.h"

namespace app::output {
namespace {

using namespace std::chrono;
using namespace std::chrono_literals;

// 2026-03-14 15:09:26 UTC.
const system_clock::time_point kBase = sys_days{2026y / March / 14} + 15h + 9min + 26s;

// Values just below a unit must not round up into it: 999'999'999ns stays in milliseconds. The
// minimum is one nanosecond larger in magnitude than the maximum, so negating it as a signed value
// would overflow.
TEST(FormatDuration, PicksUnitAndDropsTrailingZeros) {
  const struct {
    nanoseconds d;
    const char* want;
  } cases[] = {
      {0ns, "0s"},
      {1ns, "1ns"},
      {850ns, "850ns"},
      {999ns, "999ns"},
      {1us, "1µs"},
      {1500ns, "1.5µs"},
      {1001ns, "1.001µs"},
      {999'999ns, "999.999µs"},
      {2250us, "2.25ms"},
      {640ms, "640ms"},
      {999'999'999ns, "999.999999ms"},
      {1s, "1s"},
      {1s + 1ns, "1.000000001s"},
      {60s, "1m0s"},
      {61500ms, "1m1.5s"},
      {1h, "1h0m0s"},
      {25h + 2min + 3s, "25h2m3s"},
      {-1500ns, "-1.5µs"},
      {-61500ms, "-1m1.5s"},
      {nanoseconds::max(), "2562047h47m16.854775807s"},
      {nanoseconds::min(), "-2562047h47m16.854775808s"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(FormatDuration(c.d), c.want);
  }
}

TEST(AppendTime, WritesFractionAndZone) {
  const struct {
    system_clock::time_point t;
    seconds offset;
    const char* want;
  } cases[] = {
      {kBase, 0s, "2026-03-14T15:09:26Z"},
      {kBase + 500ms, 2h, "2026-03-14T17:09:26.5+02:00"},
      {kBase + 123456789ns, -(5h + 30min), "2026-03-14T09:39:26.123456789-05:30"},
      {kBase + 1ns, 0s, "2026-03-14T15:09:26.000000001Z"},
      {kBase + 120ms, 0s, "2026-03-14T15:09:26.12Z"},
      {kBase, 5h + 45min, "2026-03-14T20:54:26+05:45"},
      {kBase, -30min, "2026-03-14T14:39:26-00:30"},
      // Offsets move the date too.
      {sys_days{2026y / December / 31} + 23h + 30min, 1h, "2027-01-01T00:30:00+01:00"},
      {sys_days{2024y / March / 1} + 1h, -2h, "2024-02-29T23:00:00-02:00"},
      {system_clock::time_point{} - 500ms, 0s, "1969-12-31T23:59:59.5Z"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    // Text already in the string must survive, as AppendTime appends and does not assign.
    std::string out = "<";
    AppendTime(out, c.t, c.offset);
    EXPECT_EQ(out, std::string("<") + c.want);
  }
}

// POSIX TZ strings count westward, so EET-2 lies two hours east of UTC and XST+5:30 lies west. The
// cases can run within one second; tzset after each change updates the zone value that
// LocalUtcOffset compares, which keeps the previous case's cached offset from being returned.
TEST(AppendLocalNow, FollowsTimeZone) {
  const struct {
    const char* tz;
    const char* zone;
  } cases[] = {{"UTC0", "Z"}, {"EET-2", "+02:00"}, {"XST+5:30", "-05:30"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.tz);
    common::testing::ScopedEnv env("TZ", c.tz);
    ::tzset();
    std::string out;
    AppendLocalNow(out);
    EXPECT_TRUE(out.ends_with(c.zone)) << out;
    // YYYY-MM-DDTHH:MM:SS, an optional fraction, then the zone.
    ASSERT_GE(out.size(), 19u);
    // The fields before the fraction have fixed widths, so these positions hold at whatever moment
    // the test runs.
    EXPECT_EQ(out[4], '-');
    EXPECT_EQ(out[10], 'T');
    EXPECT_EQ(out[13], ':');
  }
  ::tzset();
}

TEST(HttpDate, WritesImfFixdate) {
  using namespace std::chrono;
  // The 999 milliseconds must be cut off, not rounded up to second 38.
  const auto t = sys_days{year{1994} / November / 6} + hours{8} + minutes{49} + seconds{37} +
                 milliseconds{999};
  EXPECT_EQ(HttpDate(t), "Sun, 06 Nov 1994 08:49:37 GMT");
}
}  // namespace
}  // namespace app::output
