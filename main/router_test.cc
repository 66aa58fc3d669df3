/*
 * Pins down the router's helpers with tables of targets and expected results, then checks one
 * fixed date and the Allow value of a small router. The tables hold the edge cases: broken
 * escapes, absolute-form targets, empty queries. Each row runs under a trace of its target, so a
 * failure names the row.
 */
#include "main/router.h"

#include <chrono>
#include <string>

#include <gtest/gtest.h>

namespace app {
namespace {

// The path is decoded only if encoding the result again gives back what was sent. "/a%2fb" decodes
// to "/a/b", which encodes without an escape, so the sent text stays.
TEST(RoutingPath, UsesRawPathOnlyWhenItsEscapesAreNotStandard) {
  const struct {
    const char* target;
    const char* want;
  } cases[] = {
      {"/", "/"},
      {"/?pretty", "/"},
      {"/status?a=%2F", "/status"},
      {"//", "//"},
      {"/%2F", "/%2F"},    // decodes to "//", which escapes back to "//": kept as sent
      {"/%61", "/%61"},    // "a" needs no escape
      {"/a%20b", "/a b"},  // the standard escape of " " is %20: decoded
      {"/a%2fb", "/a%2fb"},
      {"/%zz", "/%zz"},  // broken escape: as sent
      {"/%4", "/%4"},
      {"http://example.com/x?y", "/x"},
      {"http://example.com", "/"},
      {"*", "*"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    EXPECT_EQ(RoutingPath(c.target), c.want);
  }
}

// The whole name must match, case included, after its escapes are decoded: "%70retty" is "pretty".
// A match in a value or in the path does not count.
TEST(HasQueryParam, FindsNameWithAnyValueOrNone) {
  const struct {
    const char* target;
    bool want;
  } cases[] = {
      {"/?pretty", true},     {"/?pretty=", true},  {"/?pretty=0", true},
      {"/?a=1&pretty", true}, {"/?%70retty", true}, {"/?x=pretty", false},
      {"/?prettyx", false},   {"/pretty", false},   {"/?", false},
      {"/?&&pretty&&", true}, {"/?Pretty", false},  {"http://h/?pretty", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    EXPECT_EQ(HasQueryParam(c.target, "pretty"), c.want);
  }
}

TEST(HttpDate, WritesImfFixdate) {
  using namespace std::chrono;
  // The 999 ms show that the fraction is dropped, not rounded: the seconds stay 37.
  const auto t = sys_days{year{1994} / November / 6} + hours{8} + minutes{49} + seconds{37} +
                 milliseconds{999};
  EXPECT_EQ(HttpDate(t), "Sun, 06 Nov 1994 08:49:37 GMT");
}

TEST(Router, AllowValueListsOptionsFirst) {
  Logger logger(-1, false);
  Router router(logger);
  // A path with no routes still allows OPTIONS.
  EXPECT_EQ(router.AllowValue("/"), "OPTIONS");
  router.Add("GET", "/", [] { return std::string(); });
  router.Add("POST", "/", [] { return std::string(); });
  router.Add("PUT", "/other", [] { return std::string(); });
  // PUT is missing because it was added for "/other" only.
  EXPECT_EQ(router.AllowValue("/"), "OPTIONS, GET, POST");
}

}  // namespace
}  // namespace app
