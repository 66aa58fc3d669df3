/*
 * Pins the text that Exposition and AppendDouble write, mostly as whole strings, so a change of
 * one space or escape fails a test. An Exposition test begins a family, adds series to it and
 * compares Text(); the header lines appear once a family has its first series. The AppendDouble
 * tests run tables of doubles through it and check the spelling, the value read back, or both.
 */
#include "main/metrics/exposition.h"

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

namespace app::metrics {
namespace {

constexpr Family kCounter{"hp_test_total", Type::kCounter, "A counter."};
// In memory this help text holds one backslash, two plain quotes and a real line feed. In the
// output the backslash is doubled and the line feed becomes a backslash and an n, while the quotes
// stay as they are.
constexpr Family kGauge{"hp_test_gauge", Type::kGauge, "A gauge\\with \"quotes\"\nand two lines."};

// Label values and HELP text escaped in place, as common::AppendLabelValue and AppendHelpText
// escape them (their rules are tested beside them).
TEST(Exposition, EscapesLabelValuesAndHelpAsTheFormatDoes) {
  Exposition out;
  // The lone 0xFF cannot occur in UTF-8, so U+FFFD (EF BF BD) is expected in its place.
  out.Begin({"hp_e", Type::kGauge, "a\\b \"q\"\nz\xFF"});
  // In the first value 0xC3 opens a two-byte sequence that never ends and is replaced; in the
  // second 0xC3 0xA9 is complete and passes unchanged.
  out.Add({{"l", "say \"hi\"\n\\\xC3"}, {"m", "caf\xC3\xA9"}}, 1);
  EXPECT_EQ(out.Text(),
            "# HELP hp_e a\\\\b \"q\"\\nz\xEF\xBF\xBD\n# TYPE hp_e gauge\n"
            "hp_e{l=\"say \\\"hi\\\"\\n\\\\\xEF\xBF\xBD\",m=\"caf\xC3\xA9\"} 1\n");
}

TEST(Exposition, WritesHeadersOnceBeforeTheFirstSeries) {
  Exposition out;
  out.Begin(kCounter);
  out.Add({{"a", "1"}, {"b", "x"}}, 3);
  out.Add({{"a", "2"}, {"b", "y"}}, 4.5);
  out.Begin({"hp_empty", Type::kGauge, "Never written: no series."});
  // Single needs no Begin before it: it writes the gauge's headers and its one series, and the
  // family begun just above leaves no trace.
  out.Single(kGauge, -7);
  out.Begin({"hp_untyped", Type::kUntyped, ""});
  // Empty help still gives a HELP line, which ends in a space after the name. An empty label list
  // gives a bare name without braces.
  out.Add({}, std::numeric_limits<std::uint64_t>::max());
  EXPECT_EQ(out.Text(), R"(# HELP hp_test_total A counter.
# TYPE hp_test_total counter
hp_test_total{a="1",b="x"} 3
hp_test_total{a="2",b="y"} 4.5
# HELP hp_test_gauge A gauge\\with "quotes"\nand two lines.
# TYPE hp_test_gauge gauge
hp_test_gauge -7
# HELP hp_untyped 
# TYPE hp_untyped untyped
hp_untyped 18446744073709551615
)");
  // Four families were begun or written, but the one without series is not listed.
  const auto families = out.Families();
  ASSERT_EQ(families.size(), 3u);
  EXPECT_EQ(families[0].name, "hp_test_total");
  EXPECT_EQ(families[0].type, Type::kCounter);
  EXPECT_EQ(families[1].name, "hp_test_gauge");
  EXPECT_EQ(families[2].name, "hp_untyped");
  EXPECT_EQ(families[2].type, Type::kUntyped);
}

TEST(Exposition, RollbackTakesBackWhatFollowedTheMark) {
  Exposition out;
  out.Single(kCounter, 1);
  const auto mark = out.Here();
  // A copy of the text at the mark, to compare with once more has been written and taken back.
  const std::string before = out.Text();
  out.Begin(kGauge);
  out.Add({{"x", "y"}}, 2);
  out.Rollback(mark);
  EXPECT_EQ(out.Text(), before);
  ASSERT_EQ(out.Families().size(), 1u);
  // A family begun but never written is not left pending by a rollback.
  out.Begin(kGauge);
  // The mark is the current end, so no text is removed; what is tested is that the gauge's headers
  // do not turn up before hp_after.
  out.Rollback(out.Here());
  out.Begin({"hp_after", Type::kGauge, "After."});
  out.Add({}, 5);
  EXPECT_EQ(out.Text(), before + "# HELP hp_after After.\n# TYPE hp_after gauge\nhp_after 5\n");
}

TEST(Exposition, WritesExtremeIntegersExactly) {
  Exposition out;
  out.Begin({"v", Type::kGauge, ""});
  out.Add({}, std::numeric_limits<std::int64_t>::min());
  out.Add({}, std::numeric_limits<std::int64_t>::max());
  // Converted to double this would round to 9007199254740992, so the last digit shows that
  // integers do not pass through one.
  out.Add({}, std::uint64_t{9007199254740993});  // 2^53 + 1, beyond a double
  out.Add({}, true);
  EXPECT_NE(out.Text().find("v -9223372036854775808\nv 9223372036854775807\nv 9007199254740993\n"
                            "v 1\n"),
            std::string::npos);
}

// Whatever the shortcut for decimals, every value reads back as exactly the double given.
TEST(AppendDouble, ReadsBackExactly) {
  // Negative zero is written as plain 0, which still passes the check below because 0.0 == -0.0.
  const struct {
    double v;
    const char* want;  // nullptr: any text that reads back
  } cases[] = {
      {0, "0"},
      {-0.0, "0"},
      {0.01, "0.01"},
      {0.07, "0.07"},
      {0.1, "0.1"},
      {0.29, "0.29"},
      {1.5, "1.5"},
      {35.331, "35.331"},
      {-125000, "-125000"},
      {100, "100"},
      {1000000, "1000000"},
      {4200000.5, "4200000.5"},
      {123456789.99, "123456789.99"},
      {1797827203, "1797827203"},
      {1.0 / 3.0, nullptr},
      {0x1p40 + 0.5, nullptr},
      {0x1p43 + 1, nullptr},
      {1e300, "1e+300"},
      {12.345, "12.345"},
      {0.0001, nullptr},
      {-2.25, "-2.25"},
      {1797828315.8767602, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.v);
    std::string text;
    AppendDouble(text, c.v);
    if (c.want != nullptr) {
      EXPECT_EQ(text, c.want);
    }
    EXPECT_EQ(std::strtod(text.c_str(), nullptr), c.v) << text;
  }
}

// These are compared as text only: NaN is unequal to itself, so a read-back check like the one
// above would fail for it.
TEST(AppendDouble, SpellsTheSpecialsAsTheFormatDoes) {
  const struct {
    double v;
    const char* want;
  } cases[] = {
      {std::nan(""), "NaN"},
      {std::numeric_limits<double>::infinity(), "+Inf"},
      {-std::numeric_limits<double>::infinity(), "-Inf"},
  };
  for (const auto& c : cases) {
    std::string text;
    AppendDouble(text, c.v);
    EXPECT_EQ(text, c.want);
  }
}

}  // namespace
}  // namespace app::metrics
