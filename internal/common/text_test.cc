/*
 * Checks the text helpers of the common namespace: splitting and trimming at Unicode white space,
 * UTF-8 decoding, zero-padded number output, and the two number parsers. Apart from the hex test,
 * the tests run a table of inputs through one function and use SCOPED_TRACE to name the failing
 * row. The parsers get one table of accepted values and one of exact error texts, in which the
 * input appears quoted.
 */
#include "internal/common/text.h"

#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "internal/common/escaping.h"

namespace common {
namespace {

// Drains a Fields iterator: Next fills f and returns false when no field is left, which ends the
// loop. The views are copied into strings so that a whole result can be compared with a vector.
std::vector<std::string> split(std::string_view text) {
  std::vector<std::string> out;
  Fields fields(text);
  std::string_view f;
  while (fields.Next(f)) out.emplace_back(f);
  return out;
}

// Empty text and pure white space must give no fields at all, not one empty field. U+0085 and
// U+00A0 are the bytes C2 85 and C2 A0 in UTF-8, so a splitter that looked at single bytes would
// wrongly cut at a lone 85 or A0.
TEST(Fields, SplitsAtEveryUnicodeWhiteSpace) {
  using V = std::vector<std::string>;
  const struct {
    const char* text;
    V want;
  } cases[] = {
      {"", V{}},
      {" \t\n\v\f\r", V{}},
      {"cpu 1  2\t3", V{"cpu", "1", "2", "3"}},
      {"  lead trail  ", V{"lead", "trail"}},
      {"a\u0085b", V{"a", "b"}},
      {"a\u00A0b", V{"a", "b"}},
      {"a\u1680b", V{"a", "b"}},
      {"a\u2000b\u200Ac", V{"a", "b", "c"}},
      {"a\u2028b\u2029c", V{"a", "b", "c"}},
      {"a\u202Fb\u205Fc", V{"a", "b", "c"}},
      {"a\u3000b", V{"a", "b"}},
      {"a\u200Bb", V{"a\u200Bb"}},  // zero-width space is not white space
      {"a\x85-", V{"a\x85-"}},      // a lone byte 0x85 is not U+0085
      {"a\xA0-", V{"a\xA0-"}},
      {"a\xE2\x80", V{"a\xE2\x80"}},  // truncated sequence
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(split(c.text), c.want);
  }
}

// White space inside the text stays, so "  x y\t" becomes "x y". The bytes E2 80 alone begin
// several white space characters but complete none, so they must survive at the end.
TEST(TrimSpace, RemovesWhiteSpaceAtBothEnds) {
  const struct {
    const char* text;
    const char* want;
  } cases[] = {
      {"", ""},       {"  x y\t", "x y"}, {"\u00A0x\u3000", "x"}, {"x\xE2\x80", "x\xE2\x80"},
      {"\u2000", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(TrimSpace(c.text), c.want);
  }
}

// The accepted rows sit on the edges of the ranges, such as 0x7f, 0x80, 0x7ff, 0x800, 0xffff and
// 0x10000, where a wrong bound would show first.
TEST(DecodeUtf8, TakesWellFormedSequencesOnly) {
  const struct {
    // A view with its own length, because the row with the single NUL byte would be empty if it
    // were built from a plain C string.
    std::string_view in;
    std::size_t len;  // 0: not a valid sequence
    char32_t cp;
  } cases[] = {
      {"a", 1, U'a'},
      {std::string_view("\0", 1), 1, 0},
      {"\x7f", 1, 0x7f},
      {"\xc2\x80", 2, 0x80},
      {"\xdf\xbf", 2, 0x7ff},
      {"\xe0\xa0\x80", 3, 0x800},
      {"\xed\x9f\xbf", 3, 0xd7ff},
      {"\xee\x80\x80", 3, 0xe000},
      {"\xef\xbf\xbf", 3, 0xffff},
      {"\xf0\x90\x80\x80", 4, 0x10000},
      {"\xf4\x8f\xbf\xbf", 4, 0x10ffff},
      {"\xe2\x87\xa8rest", 3, 0x21e8},  // only the first sequence counts
      {"\x80", 0, 0},                   // stray continuation byte
      {"\xc0\xaf", 0, 0},               // overlong
      {"\xc1\xbf", 0, 0},               // overlong
      {"\xe0\x9f\xbf", 0, 0},           // overlong
      {"\xf0\x8f\xbf\xbf", 0, 0},       // overlong
      {"\xed\xa0\x80", 0, 0},           // surrogate
      {"\xed\xbf\xbf", 0, 0},           // surrogate
      {"\xf4\x90\x80\x80", 0, 0},       // above U+10FFFF
      {"\xf5\x80\x80\x80", 0, 0},
      {"\xff", 0, 0},
      {"\xe2\x82", 0, 0},      // cut short
      {"\xe2\x28\xa1", 0, 0},  // second byte not a continuation
      {"\xf0\x90\x80\x28", 0, 0},
  };
  for (const auto& c : cases) {
    // Some rows hold a NUL or bytes that are not UTF-8, so the trace shows them quoted.
    SCOPED_TRACE(Quote(c.in));
    // 0xdead lies among the surrogates, so no valid row can expect it; a decoder that returned a
    // length without setting cp would fail below.
    char32_t cp = 0xdead;
    EXPECT_EQ(DecodeUtf8(c.in, cp), c.len);
    if (c.len != 0) {
      EXPECT_EQ(cp, c.cp);
    }
  }
}

// Width both pads and cuts: 0xe0001 at width 8 gives 000e0001, while 0xabc at width 2 gives bc.
// One shared string shows that each call appends.
TEST(AppendHex, WritesLowerCaseDigitsToWidth) {
  std::string out;
  AppendHex(out, "\\x", 0x0a, 2);
  AppendHex(out, "\\u", 0x2028, 4);
  AppendHex(out, "\\U", 0xe0001, 8);
  AppendHex(out, "", 0xabc, 2);  // only the low digits
  EXPECT_EQ(out, "\\x0a\\u2028\\U000e0001bc");
}

// Width is only a minimum here: 123 at width 2 stays whole, unlike in AppendHex, and 0 at width 0
// still gives one digit.
TEST(AppendDecimal, PadsWithZerosToWidth) {
  const struct {
    std::uint64_t v;
    int width;
    const char* want;
  } cases[] = {
      {0, 0, "0"},
      {7, 2, "07"},
      {42, 2, "42"},
      {123, 2, "123"},
      {5, 4, "0005"},
      {2026, 4, "2026"},
      {UINT64_MAX, 0, "18446744073709551615"},
      {0, 9, "000000000"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    // The leading "<" shows that the text already there is kept.
    std::string out = "<";
    AppendDecimal(out, c.v, c.width);
    EXPECT_EQ(out, std::string("<") + c.want);
  }
}

TEST(ParseUint, AcceptsDecimalDigitsUpToMax) {
  const struct {
    const char* in;
    std::uint64_t want;
  } cases[] = {
      {"0", 0},
      {"007", 7},
      {"18446744073709551615", UINT64_MAX},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto got = parseUint(c.in);
    // ASSERT leaves the test before *got is read from a result that holds an error.
    ASSERT_TRUE(got) << got.error().message;
    EXPECT_EQ(*got, c.want);
  }
}

// 18446744073709551616 is UINT64_MAX + 1, the smallest value out of range. In
// "99999999999999999999x" the digits overflow before the x is reached, so the range error wins.
TEST(ParseUint, ErrorTexts) {
  const struct {
    const char* in;
    const char* want;
  } cases[] = {
      {"", R"(parseUint: parsing "": invalid syntax)"},
      {"12x", R"(parseUint: parsing "12x": invalid syntax)"},
      {"+1", R"(parseUint: parsing "+1": invalid syntax)"},
      {"-1", R"(parseUint: parsing "-1": invalid syntax)"},
      {"1.5", R"(parseUint: parsing "1.5": invalid syntax)"},
      {"1 2", R"(parseUint: parsing "1 2": invalid syntax)"},
      {"0x10", R"(parseUint: parsing "0x10": invalid syntax)"},
      {"18446744073709551616", R"(parseUint: parsing "18446744073709551616": value out of range)"},
      // The first fault from the left decides.
      {"x99999999999999999999", R"(parseUint: parsing "x99999999999999999999": invalid syntax)"},
      {"99999999999999999999x",
       R"(parseUint: parsing "99999999999999999999x": value out of range)"},
      {"1\"\\", R"(parseUint: parsing "1\"\\": invalid syntax)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto got = parseUint(c.in);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message, c.want);
  }
}

// Underflow is not an error: 1e-400 gives 0. 9007199254740993 is 2^53 + 1, halfway between two
// doubles, and rounds to the even one, 2^53.
TEST(ParseFloat, AcceptsUsualNotations) {
  const struct {
    const char* in;
    double want;
  } cases[] = {
      {"0", 0},
      {"12", 12},
      {"+12", 12},
      {"-1.5", -1.5},
      {".5", 0.5},
      {"1e3", 1000},
      {"2.5E-1", 0.25},
      {"1e-400", 0},
      {"0.30", 0.3},
      // Integers of every length round as the decimal reading does, past 2^53 too.
      {"007", 7},
      {"999999999999999", 999999999999999.0},
      {"9007199254740993", 9007199254740992.0},
      {"18446744073709551617", 18446744073709551616.0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto got = parseFloat(c.in);
    ASSERT_TRUE(got) << got.error().message;
    EXPECT_EQ(*got, c.want);
  }
}

// Infinity, NaN and hexadecimal forms are refused although strtod takes them. Overflow is reported
// as a range error for both signs.
TEST(ParseFloat, ErrorTexts) {
  const struct {
    const char* in;
    const char* want;
  } cases[] = {
      {"", R"(parseFloat: parsing "": invalid syntax)"},
      {"+", R"(parseFloat: parsing "+": invalid syntax)"},
      {"+-1", R"(parseFloat: parsing "+-1": invalid syntax)"},
      {"1x", R"(parseFloat: parsing "1x": invalid syntax)"},
      {"1,5", R"(parseFloat: parsing "1,5": invalid syntax)"},
      {"inf", R"(parseFloat: parsing "inf": invalid syntax)"},
      {"-Infinity", R"(parseFloat: parsing "-Infinity": invalid syntax)"},
      {"nan", R"(parseFloat: parsing "nan": invalid syntax)"},
      {"0x1p3", R"(parseFloat: parsing "0x1p3": invalid syntax)"},
      {"1e400", R"(parseFloat: parsing "1e400": value out of range)"},
      {"-1e400", R"(parseFloat: parsing "-1e400": value out of range)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto got = parseFloat(c.in);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message, c.want);
  }
}

}  // namespace
}  // namespace common
