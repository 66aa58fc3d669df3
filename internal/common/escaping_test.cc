#include "internal/common/escaping.h"

#include <string>
#include <string_view>

#include <gtest/gtest.h>

namespace common {
namespace {

TEST(Quote, EscapesWhatCannotBePrinted) {
  const struct {
    std::string_view in;
    const char* want;
  } cases[] = {
      {"", R"("")"},
      {"12x", R"("12x")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"\t\r\a\b\f\v\n", R"("\t\r\a\b\f\v\n")"},
      {std::string_view("\x01\x7f\0", 3), R"("\x01\x7f\x00")"},
      {"\u0085", R"("\u0085")"},
      {"\xff", R"("\xff")"},
      {"caf\xC3\xA9", "\"caf\xC3\xA9\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(Quote(c.in), c.want);
  }
}

TEST(AppendQuotedMessage, EscapesWhatIsNotPrintable) {
  // Some literals are split because a hex escape takes in all hex digits that follow: "\xfeb"
  // would be read as one number. The accent \xcc\x81 is a combining mark, which counts as
  // printable, so it stays as it is.
  const struct {
    std::string_view in;
    const char* want;
  } cases[] = {
      {"plain text", R"("plain text")"},
      {"say \"hi\" \\ bye", R"("say \"hi\" \\ bye")"},
      {"\a\b\f\n\r\t\v", R"("\a\b\f\n\r\t\v")"},
      {std::string_view("\0\x01\x1f\x7f", 4), R"("\x00\x01\x1f\x7f")"},
      {"\x1b[31m", R"("\x1b[31m")"},
      {"héllo ⇨ 日本 😀 e\xcc\x81", "\"héllo ⇨ 日本 😀 e\xcc\x81\""},
      // Bytes that are not valid UTF-8, one escape each.
      {"a\xff\xfe"
       "b",
       R"("a\xff\xfeb")"},
      {"\xe2\x82", R"("\xe2\x82")"},                  // cut short
      {"\xc0\xaf", R"("\xc0\xaf")"},                  // overlong
      {"\xed\xa0\x80", R"("\xed\xa0\x80")"},          // surrogate
      {"\xf4\x90\x80\x80", R"("\xf4\x90\x80\x80")"},  // above U+10FFFF
      {"\x80"
       "abc",
       R"("\x80abc")"},  // stray continuation byte
      // Valid but not printable.
      {"\xc2\xa0", R"("\u00a0")"},              // no-break space
      {"\xc2\x85", R"("\u0085")"},              // C1 control
      {"\xe2\x80\x8b", R"("\u200b")"},          // format character
      {"\xe2\x80\xa8", R"("\u2028")"},          // line separator
      {"\xee\x80\x80", R"("\ue000")"},          // private use
      {"\xf3\xa0\x80\x81", R"("\U000e0001")"},  // tag character
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    std::string out;
    AppendQuotedMessage(out, c.in);
    EXPECT_EQ(out, c.want);
  }
}

TEST(AppendJsonEscaped, EscapesForJsonAndHtml) {
  const struct {
    std::string_view in;
    const char* want;
  } cases[] = {
      {"plain text", "plain text"},
      {"a\"b\\c", R"(a\"b\\c)"},
      {"\n\r\t", R"(\n\r\t)"},
      {std::string_view("\0\x01\b\f\x1f", 5), R"(\u0000\u0001\u0008\u000c\u001f)"},
      {"\x1b[31mred", R"(\u001b[31mred)"},
      {"\x7f", "\x7f"},
      {"<a href=x>&amp;", R"(\u003ca href=x\u003e\u0026amp;)"},
      {"\xe2\x80\xa8|\xe2\x80\xa9", R"(\u2028|\u2029)"},
      {"é 日本 😀", "é 日本 😀"},
      {"a\xff"
       "b",
       R"(a\ufffdb)"},
      {"\xe2\x82", R"(\ufffd\ufffd)"},            // cut short
      {"\xed\xa0\x80", R"(\ufffd\ufffd\ufffd)"},  // surrogate
      {"\xc1\xbf", R"(\ufffd\ufffd)"},            // overlong
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    std::string out;
    AppendJsonEscaped(out, c.in);
    EXPECT_EQ(out, c.want);
  }
}

TEST(AppendLabelValue, EscapesWhatTheFormatRequires) {
  const struct {
    std::string_view in;
    // A view, unlike in the tables above, because the format leaves NUL unescaped and the expected
    // text then contains one.
    std::string_view want;
  } cases[] = {
      {"eth0", "eth0"},
      {"a\\b", "a\\\\b"},
      {"say \"hi\"", "say \\\"hi\\\""},
      {"two\nlines", "two\\nlines"},
      {"tab\tstays", "tab\tstays"},
      {"caf\xC3\xA9!", "caf\xC3\xA9!"},
      {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},
      {"bad\xFF"
       "byte",
       "bad\xEF\xBF\xBD"
       "byte"},
      {"cut\xC3", "cut\xEF\xBF\xBD"},
      {"surrogate\xED\xA0\x80", "surrogate\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
      {std::string_view("nul\0x", 5), std::string_view("nul\0x", 5)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    std::string out;
    AppendLabelValue(out, c.in);
    EXPECT_EQ(out, c.want);
  }
}

TEST(AppendHelpText, KeepsQuotesAndEscapesTheRest) {
  // The second case tells this format from label values: its backslash is doubled while the quotes
  // around it stay.
  const struct {
    std::string_view in;
    std::string_view want;
  } cases[] = {
      {"Field MemTotal of meminfo.", "Field MemTotal of meminfo."},
      {"Field \"a\\b\" of meminfo", "Field \"a\\\\b\" of meminfo"},
      {"two\nlines", "two\\nlines"},
      {"bad\xFF", "bad\xEF\xBF\xBD"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    std::string out;
    AppendHelpText(out, c.in);
    EXPECT_EQ(out, c.want);
  }
}

TEST(AppendPathEscaped, EscapesAllButWhatAPathCarries) {
  // Unescaped characters come first, then those that need %XX. The two bytes of ü are escaped
  // separately, and '%' itself becomes %25.
  const struct {
    std::string_view in;
    const char* want;
  } cases[] = {
      {"/", "/"},
      {"/a-b._~c", "/a-b._~c"},
      {"/!$&'()*+,;=:@", "/!$&'()*+,;=:@"},
      {"/a b", "/a%20b"},
      {"/%?#[]", "/%25%3F%23%5B%5D"},
      {"/\xC3\xBC", "/%C3%BC"},
      {std::string_view("/\0", 2), "/%00"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    // Starts with a byte already in place, to show that the function appends and does not
    // overwrite.
    std::string out = "x";
    AppendPathEscaped(out, c.in);
    EXPECT_EQ(out, std::string("x") + c.want);
  }
}

}  // namespace
}  // namespace common
