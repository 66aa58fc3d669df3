/*
 * Tests the pressure files at two levels: ReadPressure directly, for exact microseconds, absent
 * values and error messages, and the registered collector, for the text in seconds.
 */
#include "main/metrics/collectors/pressure.h"

#include <gtest/gtest.h>

#include "main/metrics/collectors/testing.h"

namespace app::metrics {
namespace {

// Ends at proc because ReadPressure itself appends /pressure/cpu and the other names.
std::string fixture(const char* name) {
  return std::string(TESTDATA_DIR "/pressure/") + name + "/proc";
}

TEST(ReadPressure, TakesTheTotalsOfSomeAndFull) {
  const auto p = ReadPressure(fixture("host"));
  ASSERT_TRUE(p) << p.error().message;
  using Totals = std::optional<PressureTotals>;
  // A "full" total of 0 is a value that was read, and must stay distinct from nullopt.
  EXPECT_EQ(p->Cpu, Totals(PressureTotals{18234089u, 0u}));
  EXPECT_EQ(p->Io, Totals(PressureTotals{8692672u, 8376989u}));
  EXPECT_EQ(p->Memory, Totals(PressureTotals{1500000u, 500u}));

  // Older kernels give cpu no "full" line; lines of a kind not known yet are passed over.
  const auto some = ReadPressure(fixture("cpu_some_only"));
  ASSERT_TRUE(some) << some.error().message;
  EXPECT_EQ(some->Cpu, Totals(PressureTotals{25u, std::nullopt}));
  // Here the files themselves are missing, so the whole resource is empty, not just its totals.
  EXPECT_FALSE(some->Io || some->Memory);
}

// Each fixture breaks one rule, and each message must give the file, the line number and the
// reason.
TEST(ReadPressure, MalformedLinesFail) {
  const struct {
    const char* name;
    std::string want;
  } cases[] = {
      {"no_total", "/pressure/io line 1: no total="},
      {"bad_total", R"(/pressure/memory line 1: parseUint: parsing "-3": invalid syntax)"},
      {"some_twice", "/pressure/cpu line 2: a second some"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto got = ReadPressure(fixture(c.name));
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message, fixture(c.name) + c.want);
  }
}

TEST(PressureCollector, WritesSecondsWaitingAndStalled) {
  const auto got =
      testing::RunCollector(FindCollector("pressure")->collect, testing::Tree("pressure", "host"));
  ASSERT_FALSE(got.error) << testing::ErrorText(got.error);
  // The cpu "full" total gets no family, and 500 microseconds print as 5e-04.
  EXPECT_EQ(testing::WithoutHelp(got.text),
            R"(# TYPE node_pressure_cpu_waiting_seconds_total counter
node_pressure_cpu_waiting_seconds_total 18.234089
# TYPE node_pressure_io_waiting_seconds_total counter
node_pressure_io_waiting_seconds_total 8.692672
# TYPE node_pressure_io_stalled_seconds_total counter
node_pressure_io_stalled_seconds_total 8.376989
# TYPE node_pressure_memory_waiting_seconds_total counter
node_pressure_memory_waiting_seconds_total 1.5
# TYPE node_pressure_memory_stalled_seconds_total counter
node_pressure_memory_stalled_seconds_total 5e-04
)");
}

}  // namespace
}  // namespace app::metrics
