/*
 * Checks the connection-tracking reader and its collector against fixture trees. The reader tests
 * cover complete files under two header variants, absent files and malformed ones. The collector
 * test compares the written text, so it also fixes the order of the families. Expected values
 * stand here in decimal, while the statistics files hold hexadecimal.
 */
#include "main/metrics/collectors/conntrack.h"

#include <gtest/gtest.h>

#include "main/metrics/collectors/testing.h"

namespace app::metrics {
namespace {

// Gives the tree's proc directory, not a file, because ReadConntrack appends the paths below it.
std::string fixture(const char* name) {
  return std::string(TESTDATA_DIR "/conntrack/") + name + "/proc";
}

// The two headers differ in columns the reader does not use, which shows that renaming those does
// no harm. Each wanted counter has its own expected value within a row, or nearly so, which
// exposes most mix-ups between columns.
TEST(ReadConntrack, SumsTheNamedColumnsOverCpus) {
  const struct {
    const char* name = nullptr;
    std::uint64_t entries = 0, limit = 0;
    ConntrackStat want;
  } cases[] = {
      // This kernel's header (clashres, chainlength); two CPUs.
      {"loaded",
       42,
       262144,
       {.Found = 12,
        .Invalid = 19,
        .Ignore = 4,
        .Insert = 260,
        .InsertFailed = 7,
        .Drop = 7,
        .EarlyDrop = 8,
        .SearchRestart = 10}},
      // Older kernels named two other columns differently; the ones read stand where they did.
      {"older_header",
       3,
       65536,
       {.Found = 1,
        .Invalid = 2,
        .Ignore = 3,
        .Insert = 4,
        .InsertFailed = 5,
        .Drop = 6,
        .EarlyDrop = 7,
        .SearchRestart = 8}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto got = ReadConntrack(fixture(c.name));
    ASSERT_TRUE(got) << got.error().message;
    // Compares the whole struct through its defaulted ==, so a member added later is checked here
    // too.
    EXPECT_EQ(*got, std::optional<Conntrack>(Conntrack{c.entries, c.limit, c.want}));
  }
}

TEST(ReadConntrack, AbsentPartsGiveNothing) {
  EXPECT_EQ(ReadConntrack(fixture("absent")).value(), std::nullopt);
  // An entry count of 0 is a reading of its own: tracking is loaded but holds nothing, unlike the
  // nullopt above. The limit is kept although the statistics are absent.
  EXPECT_EQ(ReadConntrack(fixture("no_stat")).value(),
            std::optional<Conntrack>(Conntrack{0, 262144, std::nullopt}));
}

TEST(ReadConntrack, MalformedFilesFail) {
  const std::string stat = "/net/stat/nf_conntrack";
  const struct {
    const char* name;
    std::string want;
  } cases[] = {
      {"bad_hex",
       fixture("bad_hex") + stat + R"( line 2: parseHex: parsing "0000zz00": invalid syntax)"},
      {"short_line", fixture("short_line") + stat + " line 2: 4 columns, the header has 17"},
      {"no_search_restart",
       fixture("no_search_restart") + stat + " line 1: no search_restart column"},
      {"count_not_number",
       fixture("count_not_number") +
           R"(/sys/net/netfilter/nf_conntrack_count: parseUint: parsing "many": invalid syntax)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto got = ReadConntrack(fixture(c.name));
    // Each of these files exists but cannot be used, so the result must be an error and not the
    // nullopt of an absent one.
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message, c.want);
  }
}

TEST(ConntrackCollector, WritesTheTableAndItsCounters) {
  // Looks the collector up by name, so the test also fails if it is no longer registered as
  // conntrack.
  const auto got = testing::RunCollector(FindCollector("conntrack")->collect,
                                         testing::Tree("conntrack", "loaded"));
  ASSERT_FALSE(got.error) << testing::ErrorText(got.error);
  EXPECT_EQ(testing::WithoutHelp(got.text), R"(# TYPE node_nf_conntrack_entries gauge
node_nf_conntrack_entries 42
# TYPE node_nf_conntrack_entries_limit gauge
node_nf_conntrack_entries_limit 262144
# TYPE node_nf_conntrack_stat_found gauge
node_nf_conntrack_stat_found 12
# TYPE node_nf_conntrack_stat_invalid gauge
node_nf_conntrack_stat_invalid 19
# TYPE node_nf_conntrack_stat_ignore gauge
node_nf_conntrack_stat_ignore 4
# TYPE node_nf_conntrack_stat_insert gauge
node_nf_conntrack_stat_insert 260
# TYPE node_nf_conntrack_stat_insert_failed gauge
node_nf_conntrack_stat_insert_failed 7
# TYPE node_nf_conntrack_stat_drop gauge
node_nf_conntrack_stat_drop 7
# TYPE node_nf_conntrack_stat_early_drop gauge
node_nf_conntrack_stat_early_drop 8
# TYPE node_nf_conntrack_stat_search_restart gauge
node_nf_conntrack_stat_search_restart 10
)");
  const auto no_stat = testing::RunCollector(FindCollector("conntrack")->collect,
                                             testing::Tree("conntrack", "no_stat"));
  // Ends after the limit: no statistics family may appear, not even its TYPE line.
  EXPECT_EQ(testing::WithoutHelp(no_stat.text), R"(# TYPE node_nf_conntrack_entries gauge
node_nf_conntrack_entries 0
# TYPE node_nf_conntrack_entries_limit gauge
node_nf_conntrack_entries_limit 262144
)");
}

}  // namespace
}  // namespace app::metrics
