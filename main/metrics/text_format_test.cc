/*
 * Feeds ParseText short literal texts and compares what comes back: families with their labels,
 * values and types on success, or the message with its line number on a fault. Tables pair a text
 * with its expected outcome, and SCOPED_TRACE names the row that failed. The tests share no state,
 * so they can run in any order. The two name predicates are checked directly at the end.
 */
#include "main/metrics/text_format.h"

#include <cmath>
#include <limits>
#include <string>

#include <gtest/gtest.h>

namespace app::metrics {
namespace {

TEST(ParseText, ReadsFamiliesWithTheirTextUnescaped) {
  // Two layers of escaping meet here. In the C++ literal four backslashes are two in the text,
  // which the parser turns into one; a backslash pair before n is the text's own \n escape, which
  // it turns into a line feed.
  const std::string text =
      "# HELP node_load1 1m load average.\n"
      "# TYPE node_load1 gauge\n"
      "node_load1 0.21\n"
      "# HELP node_filesystem_avail_bytes Space a \\\\ user\\nmay use.\n"
      "# TYPE node_filesystem_avail_bytes gauge\n"
      "node_filesystem_avail_bytes{device=\"/dev/sda1\",mountpoint=\"/m\\\"n\\\\t\\n\"} 1e+06\n"
      "node_filesystem_avail_bytes{device=\"caf\xc3\xa9\", mountpoint=\"/\",} +Inf\n"
      "# a plain comment\n"
      "\n"
      "# HELP h latency\n"
      "# TYPE h histogram\n"
      "h_bucket{le=\"0.5\"} 3\n"
      "h_bucket{le=\"+Inf\"} 4\n"
      "h_sum 1.5 1700000000000\n"
      "h_count 4\n"
      "untyped_one\t-3\n"
      "# HELP untyped_one HELP may follow the samples.\n";
  // Without the strict flag, since untyped_one has no TYPE line and its HELP comes only after its
  // sample.
  const auto parsed = ParseText(text, false);
  ASSERT_TRUE(parsed) << parsed.error().message;
  // h_bucket, h_sum and h_count fold into the histogram h, so seven sample names make four
  // families. The count must hold before the indexing below.
  ASSERT_EQ(parsed->size(), 4u);
  const TextFamily& load = (*parsed)[0];
  EXPECT_EQ(load.name, "node_load1");
  EXPECT_EQ(load.help, "1m load average.");
  EXPECT_EQ(load.type, "gauge");
  ASSERT_EQ(load.samples.size(), 1u);
  EXPECT_EQ(load.samples[0].value, 0.21);

  const TextFamily& fs = (*parsed)[1];
  EXPECT_EQ(fs.help, "Space a \\ user\nmay use.");
  ASSERT_EQ(fs.samples.size(), 2u);
  using Labels = std::vector<std::pair<std::string, std::string>>;
  // Escapes are read from left to right: after the quote and n, the text has two backslashes and a
  // t, which give one backslash and a plain t, not a tab.
  EXPECT_EQ(fs.samples[0].labels, (Labels{{"device", "/dev/sda1"}, {"mountpoint", "/m\"n\\t\n"}}));
  EXPECT_EQ(fs.samples[0].value, 1e6);
  // This sample has a space after the comma and a trailing comma; neither adds a label or leaves a
  // blank in a name. The two bytes of the accented letter come through unchanged.
  EXPECT_EQ(fs.samples[1].labels, (Labels{{"device", "caf\xc3\xa9"}, {"mountpoint", "/"}}));
  EXPECT_TRUE(std::isinf(fs.samples[1].value));

  const TextFamily& h = (*parsed)[2];
  EXPECT_EQ(h.type, "histogram");
  ASSERT_EQ(h.samples.size(), 4u);
  EXPECT_EQ(h.samples[2].name, "h_sum");
  // A second number after the value is the timestamp, kept apart from the value's own text.
  EXPECT_EQ(h.samples[2].timestamp_ms, 1700000000000);
  EXPECT_EQ(h.samples[2].value_text, "1.5");

  const TextFamily& untyped = (*parsed)[3];
  EXPECT_EQ(untyped.name, "untyped_one");
  EXPECT_EQ(untyped.help, "HELP may follow the samples.");
  // A missing TYPE leaves the type empty rather than "untyped", so a caller can tell the two
  // apart. The tab before -3 separates name and value as a space does.
  EXPECT_EQ(untyped.type, "");
  EXPECT_EQ(untyped.samples[0].value, -3);

  // An empty text passes even in the strict mode: no family is there to lack a line.
  EXPECT_EQ(ParseText("", true)->size(), 0u);
}

TEST(ParseText, ReadsTheValueSpellingsOfGo) {
  constexpr double kInf = std::numeric_limits<double>::infinity();
  constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
  // The edges are in the rounding: 18446744073709551615 is 2^64 - 1, which a double cannot hold,
  // so it reads as 2^64. 1e-400 is too small and becomes 0, whereas the too large 1e999 is refused
  // in the next test.
  const struct {
    const char* value;
    double want;  // NaN stands for NaN
  } cases[] = {
      {"0", 0},        {"-0.5", -0.5},     {"+12", 12},     {".5", 0.5},
      {"5.", 5},       {"1E3", 1000},      {"1e-3", 0.001}, {"18446744073709551615", 0x1p64},
      {"1e-400", 0},   {"NaN", kNaN},      {"nan", kNaN},   {"+Inf", kInf},
      {"-inf", -kInf}, {"Infinity", kInf},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    const auto parsed = ParseText(std::string("# TYPE a gauge\na ") + c.value + "\n", false);
    ASSERT_TRUE(parsed) << parsed.error().message;
    const double got = (*parsed)[0].samples[0].value;
    // NaN is unequal even to itself, so EXPECT_EQ would fail on a correct result.
    if (std::isnan(c.want)) {
      EXPECT_TRUE(std::isnan(got));
    } else {
      EXPECT_EQ(got, c.want);
    }
  }
}

TEST(ParseText, RefusesWhatTheFormatOrPrometheusDoesNot) {
  // Some rows show where a token ends. In "a-b 1" the name stops at the hyphen, so the fault is
  // found in the value of a; in {x:y=""} the label name stops at the colon, so x has no value. The
  // swapped x and y labels make the same series, as order does not count.
  const struct {
    const char* text;
    const char* want;
  } cases[] = {
      {"a 1", "line 1: no line feed at its end"},
      {"a 1\n\xff 2\n", "line 2: not UTF-8"},
      {"a 1\nb{x=\"\xc3\"} 2\n", "line 2: not UTF-8"},
      {"1a 1\n", "line 1: a sample without a metric name"},
      {"a-b 1\n", "line 1: the value of a is not a number"},
      {"a 0x10\n", "line 1: the value of a is not a number"},
      {"a 1e999\n", "line 1: the value of a is not a number"},
      {"a +nan\n", "line 1: the value of a is not a number"},
      {"a\n", "line 1: the value of a is not a number"},
      {"a 1 1.5\n", "line 1: the timestamp of a is not an integer"},
      {"a 1 2 3\n", "line 1: more after the timestamp of a"},
      {"a{x=\"1\" 1\n", "line 1: the labels of a are not separated by commas"},
      {"a{x=\"1\n", "line 1: a label value has no closing quote"},
      {"a{x=1} 1\n", "line 1: the value of x is unquoted"},
      {"a{x} 1\n", "line 1: the label x has no value"},
      {"a{1x=\"\"} 1\n", "line 1: a label of a without a name"},
      {"a{x:y=\"\"} 1\n", "line 1: the label x has no value"},
      {"a{x=\"\\t\"} 1\n", "line 1: a label value holds an escape other than"},
      {"a{__name__=\"b\"} 1\n", "line 1: the label __name__ is reserved"},
      {"a{x=\"1\",x=\"2\"} 1\n", "line 1: the label x comes twice"},
      {"a{x=\"1\",y=\"2\"} 1\na{y=\"2\",x=\"1\"} 3\n", "line 2: a series of a comes twice"},
      {"a 1\nb 1\na 2\n", "line 3: a comes again after other families"},
      {"a 1\nb 1\n# TYPE a gauge\n", "line 3: a comes again after other families"},
      {"# HELP a x\n# HELP a y\n", "line 2: a second HELP of a"},
      {"# TYPE a gauge\n# TYPE a counter\n", "line 2: a second TYPE of a"},
      {"a 1\n# TYPE a gauge\n", "line 2: TYPE of a after its samples"},
      {"# TYPE a gauges\n", "line 1: TYPE is not one of the five types"},
      {"# TYPE a gauge x\n", "line 1: TYPE is not one of the five types"},
      {"# HELP 1a x\n", "line 1: HELP without a metric name"},
      {"# HELP a-b x\n", "line 1: HELP without a metric name"},
      {"# HELP a x\\y\n", "line 1: HELP holds an escape other than"},
      {"# TYPE h histogram\nh 1\n", "line 2: h is a histogram"},
      {"# TYPE h histogram\nh_bucket 1\n", "line 2: h_bucket has no le label"},
      {"# TYPE s summary\ns 1\n", "line 2: s has no quantile label"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const auto parsed = ParseText(c.text, false);
    // Reading error() is only defined when no value is held, so a text wrongly accepted has to end
    // the test here; later rows then do not run.
    ASSERT_FALSE(parsed);
    // Only the start is compared, because some rows, such as those on escapes, give just the first
    // part of the message.
    EXPECT_TRUE(parsed.error().message.starts_with(c.want)) << parsed.error().message;
  }
}

// The strict mode also fixes the order: both lines must come before the first sample, though
// either may lead. A HELP after the sample, fine in the first test, is a fault at the sample's
// line here.
TEST(ParseText, CanRequireHelpAndTypeForEveryFamily) {
  const struct {
    const char* text;
    const char* want;  // empty: accepted
  } cases[] = {
      {"# HELP a x\n# TYPE a gauge\na 1\n", ""},
      {"# TYPE a gauge\n# HELP a x\na 1\n", ""},
      {"# TYPE a gauge\na 1\n# HELP a x\n", "line 2: a comes before its HELP or TYPE line"},
      {"# TYPE a gauge\na 1\n", "line 2: a comes before its HELP or TYPE line"},
      {"# HELP a x\na 1\n", "line 2: a comes before its HELP or TYPE line"},
      {"# HELP a x\n", "line 1: a lacks its HELP or TYPE line"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const auto parsed = ParseText(c.text, true);
    if (*c.want == '\0') {
      EXPECT_TRUE(parsed) << parsed.error().message;
    } else {
      ASSERT_FALSE(parsed);
      // Unlike the table above, this one holds whole messages, so the comparison is exact.
      EXPECT_EQ(parsed.error().message, c.want);
    }
  }
}

// The colon is what sets the two rules apart: a metric name may hold one, a label name may not.
TEST(IsMetricName, FollowsTheNameRules) {
  EXPECT_TRUE(IsMetricName("node_cpu_seconds_total"));
  EXPECT_TRUE(IsMetricName("_a:b9"));
  EXPECT_FALSE(IsMetricName(""));
  EXPECT_FALSE(IsMetricName("9a"));
  EXPECT_FALSE(IsMetricName("a-b"));
  EXPECT_TRUE(IsLabelName("device"));
  EXPECT_FALSE(IsLabelName("a:b"));
  EXPECT_FALSE(IsLabelName("0"));
}

}  // namespace
}  // namespace app::metrics
