/*
 * Checks the start-up banner and the listening line, plain and coloured. The plain banner is
 * tested line by line; the coloured one is tested for its two escapes and then, once
 * withoutEscapes has removed them, for equality with the plain text.
 */
#include "main/output/banner.h"

#include <string>

#include <gtest/gtest.h>

#include "internal/common/testing/pipe.h"
#include "main/output/version.h"

namespace app::output {
namespace {

using common::testing::Lines;

// Cuts from each ESC through the next m, so "ESC[34mman" becomes "man". It relies on each sequence
// ending in m, as colour escapes do.
std::string withoutEscapes(std::string s) {
  for (auto pos = s.find('\x1b'); pos != std::string::npos; pos = s.find('\x1b')) {
    s.erase(pos, s.find('m', pos) - pos + 1);
  }
  return s;
}

TEST(Banner, HasFigureVersionDescriptionAndAddress) {
  const std::string plain = Banner(false);
  ASSERT_TRUE(plain.ends_with('\n'));
  EXPECT_EQ(plain.find('\x1b'), std::string::npos);
  const auto l = Lines(plain);
  // One empty line, four of figure, one description, one address and two closing lines make 9.
  ASSERT_EQ(l.size(), 9u) << plain;
  EXPECT_EQ(l[0], "");
  EXPECT_TRUE(l[4].ends_with(" v" + std::string(kVersion))) << l[4];
  EXPECT_NE(l[5].find("Host status over HTTP"), std::string::npos);
  EXPECT_EQ(l[6], " man 8 hostpulse");
  for (int i : {1, 2, 3, 7, 8}) EXPECT_FALSE(l[static_cast<std::size_t>(i)].empty()) << i;
}

TEST(Banner, ColoursVersionRedAndAddressBlue) {
  const std::string colored = Banner(true);
  EXPECT_NE(colored.find("\x1b[31mv" + std::string(kVersion) + "\x1b[0m\n"), std::string::npos);
  EXPECT_NE(colored.find("\x1b[34mman 8 hostpulse\x1b[0m\n"), std::string::npos);
  EXPECT_EQ(withoutEscapes(colored), Banner(false));
}

TEST(ListeningLine, ColoursAddressGreen) {
  const struct {
    const char* address;
    bool color;
    const char* want;
  } cases[] = {
      {"[::]:1323", false, "⇨ http server started on [::]:1323\n"},
      {"0.0.0.0:1323", false, "⇨ http server started on 0.0.0.0:1323\n"},
      {"[::]:1323", true, "⇨ http server started on \x1b[32m[::]:1323\x1b[0m\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(ListeningLine(c.address, c.color), c.want);
  }
}
}  // namespace
}  // namespace app::output
