/*
 * Checks the number writers against known text: doubles from a data file, NaN and the infinities,
 * and integers at the ends of their ranges. Doubles are handled as bit patterns, so the input does
 * not hinge on decimal parsing and the comparison is exact. Output strings that start with some
 * text show that the writers append and that a failure leaves the string alone.
 */
#include "main/status/json.h"

#include <bit>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <fstream>
#include <limits>
#include <string>

#include <gtest/gtest.h>

namespace app::status {
namespace {

// numbers.txt pairs each double's bit pattern with the text JavaScript's String(x) gives for it
// (make_numbers.js regenerates it); negative zero is the one entry that keeps its sign.
TEST(AppendNumber, MatchesJavaScriptStringForm) {
  std::ifstream in(TESTDATA_DIR "/numbers.txt");
  ASSERT_TRUE(in) << "cannot open numbers.txt";
  int checked = 0;
  for (std::string line; std::getline(in, line);) {
    // Empty lines and "#" lines carry no case and are not counted.
    if (line.empty() || line[0] == '#') continue;
    const auto blank = line.find(' ');
    ASSERT_NE(blank, std::string::npos) << line;
    std::uint64_t bits = 0;
    // Base 16 without a "0x" prefix, which from_chars would not accept: 3ff0000000000000 is the
    // double 1.
    const auto parsed = std::from_chars(line.data(), line.data() + blank, bits, 16);
    ASSERT_EQ(parsed.ec, std::errc()) << line;
    const std::string want = line.substr(blank + 1);
    const double v = std::bit_cast<double>(bits);
    SCOPED_TRACE(line);

    std::string got = "x";  // appends, never replaces
    ASSERT_TRUE(AppendNumber(got, v).has_value());
    EXPECT_EQ(got, "x" + want);
    // AppendNumber writes into a buffer of kMaxNumberChars, so a longer text would overrun it.
    EXPECT_LE(want.size(), kMaxNumberChars);

    double back = 0;
    const auto reread = std::from_chars(want.data(), want.data() + want.size(), back);
    ASSERT_EQ(reread.ec, std::errc());
    // Compared as bits because == holds 0 and -0 equal and would miss a lost sign.
    EXPECT_EQ(std::bit_cast<std::uint64_t>(back), bits);
    ++checked;
  }
  // Without this, a file holding only comments would pass with nothing checked.
  EXPECT_GT(checked, 0);
}

// A NaN's sign and kind do not show in the message, while an infinity's sign does. The "{" already
// in the string must be all that is left after the failure.
TEST(AppendNumber, NonFiniteFailsAndAppendsNothing) {
  const struct {
    double v;
    const char* want;
  } cases[] = {
      {std::numeric_limits<double>::quiet_NaN(), "json: unsupported value: NaN"},
      {-std::numeric_limits<double>::quiet_NaN(), "json: unsupported value: NaN"},
      {std::numeric_limits<double>::signaling_NaN(), "json: unsupported value: NaN"},
      {std::numeric_limits<double>::infinity(), "json: unsupported value: +Inf"},
      {-std::numeric_limits<double>::infinity(), "json: unsupported value: -Inf"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    std::string out = "{";
    const auto r = AppendNumber(out, c.v);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message, c.want);
    EXPECT_EQ(out, "{");
  }
}

// 2^63 is one above the largest signed value, so it would come out wrong if the unsigned writer
// went through a signed type. The smallest signed value has no positive counterpart in 64 bits,
// and its 20 characters exactly fill AppendSigned's buffer.
TEST(AppendInteger, FullRangeInPlainDigits) {
  const struct {
    std::uint64_t v;
    const char* want;
  } unsigned_cases[] = {{0, "0"},
                        {7, "7"},
                        {1000, "1000"},
                        {std::uint64_t{1} << 63, "9223372036854775808"},
                        {std::numeric_limits<std::uint64_t>::max(), "18446744073709551615"}};
  for (const auto& c : unsigned_cases) {
    SCOPED_TRACE(c.want);
    std::string out;
    AppendUnsigned(out, c.v);
    EXPECT_EQ(out, c.want);
  }
  const struct {
    std::int64_t v;
    const char* want;
  } signed_cases[] = {{0, "0"},
                      {-1, "-1"},
                      {std::numeric_limits<std::int64_t>::max(), "9223372036854775807"},
                      {std::numeric_limits<std::int64_t>::min(), "-9223372036854775808"}};
  for (const auto& c : signed_cases) {
    SCOPED_TRACE(c.want);
    std::string out;
    AppendSigned(out, c.v);
    EXPECT_EQ(out, c.want);
  }
}

}  // namespace
}  // namespace app::status
