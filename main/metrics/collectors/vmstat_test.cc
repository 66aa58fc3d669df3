/*
 * Tests the field filter, the parser and the collector's text against vmstat fixtures. The filter
 * is compared with a regular expression as its reference, the parser with known names, values and
 * error messages, and the collector with its complete output apart from the HELP lines. The "host"
 * fixture serves all three, so changing it affects several expectations.
 */
#include "main/metrics/collectors/vmstat.h"

#include <regex>

#include <gtest/gtest.h>

#include "main/metrics/collectors/testing.h"

namespace app::metrics {
namespace {

std::string fixture(const char* name) {
  return std::string(TESTDATA_DIR "/vmstat/") + name + "/proc/vmstat";
}

// Lets a test see the names the default filter would drop.
bool keepAll(std::string_view) {
  return true;
}

TEST(DefaultVmstatField, SelectsWhatThePeersDefaultExpressionSelects) {
  // node exporter's default --collector.vmstat.fields, as its --help prints it.
  const std::regex peer("^(oom_kill|pgpg|pswp|pg.*fault).*");
  const auto all = ReadVmstat(fixture("host"), keepAll);
  ASSERT_TRUE(all) << all.error().message;
  std::vector<std::string> names;
  for (const auto& c : *all) names.push_back(c.Name);
  // Near misses at the edges of the pattern: "pgfaul" and "xpgfault" must be refused, while
  // "pg_fault_x" and "oom_killer" must pass.
  for (const char* odd : {"pgfaul", "pg_fault_x", "xpgfault", "oom_killer", "pswp", "pgpgin_s"}) {
    names.emplace_back(odd);
  }
  for (const auto& n : names) {
    SCOPED_TRACE(n);
    // regex_search may match anywhere, but the pattern's leading ^ pins it to the start, like
    // starts_with in the filter.
    EXPECT_EQ(DefaultVmstatField(n), std::regex_search(n, peer));
  }
}

TEST(ReadVmstat, GivesTheDefaultFieldsInFileOrder) {
  const auto got = ReadVmstat(fixture("host"));
  ASSERT_TRUE(got) << got.error().message;
  std::string names;
  for (const auto& c : *got) names += c.Name + " ";
  // This kernel's file; the values as it gave them.
  EXPECT_EQ(names, "pgpgin pgpgout pswpin pswpout pgfault pgmajfault oom_kill ");
  // An ASSERT, because the indexing below would run past the end of a shorter result.
  ASSERT_EQ(got->size(), 7u);
  EXPECT_EQ((*got)[0].Value, 2504217);
  // Index 5 is pgmajfault in the order checked above.
  EXPECT_EQ((*got)[5].Value, 2517);
  // A missing file is an empty result and not an error; value() would throw if it were one.
  EXPECT_TRUE(ReadVmstat(fixture("absent")).value().empty());
}

TEST(ReadVmstat, MalformedLinesFail) {
  // "bad_name" fails under the default filter because "pgfault.x" passes its test for "pg" and
  // "fault", and only then meets the check of the metric name.
  const struct {
    const char* name;
    const char* want;
  } cases[] = {
      {"three_fields", " line 2: not a name and a value"},
      // Every value must be a number, kept or not.
      {"bad_value", R"( line 2: parseCounter: parsing "1e3": invalid syntax)"},
      {"bad_name", R"( line 1: no metric name: "pgfault.x")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto got = ReadVmstat(fixture(c.name));
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message, fixture(c.name) + c.want);
  }
}

// Each counter has its own TYPE line, as each is a separate family, and the order is that of the
// file. Counters at 0 are written as well.
TEST(VmstatCollector, WritesUntypedFamilies) {
  const auto got =
      testing::RunCollector(FindCollector("vmstat")->collect, testing::Tree("vmstat", "host"));
  ASSERT_FALSE(got.error) << testing::ErrorText(got.error);
  EXPECT_EQ(testing::WithoutHelp(got.text), R"(# TYPE node_vmstat_pgpgin untyped
node_vmstat_pgpgin 2504217
# TYPE node_vmstat_pgpgout untyped
node_vmstat_pgpgout 4976076
# TYPE node_vmstat_pswpin untyped
node_vmstat_pswpin 0
# TYPE node_vmstat_pswpout untyped
node_vmstat_pswpout 0
# TYPE node_vmstat_pgfault untyped
node_vmstat_pgfault 44776429
# TYPE node_vmstat_pgmajfault untyped
node_vmstat_pgmajfault 2517
# TYPE node_vmstat_oom_kill untyped
node_vmstat_oom_kill 0
)");
}

}  // namespace
}  // namespace app::metrics
