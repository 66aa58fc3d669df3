/*
 * Checks the colour switch against a pseudo-terminal and a pipe, and the exact escapes
 * AppendColored adds.
 */
#include "main/output/color.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include <gtest/gtest.h>

#include "internal/common/testing/pipe.h"
#include "internal/common/testing/pty.h"
#include "internal/common/testing/scoped_env.h"

namespace app::output {
namespace {

using common::testing::Pipe;

TEST(ColorWanted, TerminalWithoutNoColorOnly) {
  common::testing::Pty pty;
  ASSERT_TRUE(pty.Ok());
  const int terminal = pty.terminal;
  Pipe p;
  // An empty NO_COLOR acts like an unset one, while "0" and "no" switch colour off just as "1"
  // does.
  const struct {
    const char* no_color;  // nullptr: unset
    bool on_terminal;
  } cases[] = {{nullptr, true}, {"", true}, {"1", false}, {"0", false}, {"no", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.no_color == nullptr ? "unset" : c.no_color);
    common::testing::ScopedEnv env("NO_COLOR", c.no_color);
    EXPECT_EQ(ColorWanted(terminal), c.on_terminal);
    EXPECT_FALSE(ColorWanted(p.w));
  }
}

TEST(AppendColored, WrapsInEscapesOnlyWhenAsked) {
  // The leading "<" shows that each call appends and leaves earlier text alone.
  std::string out = "<";
  AppendColored(out, "x", kRed, 0, false);
  AppendColored(out, "y", kYellow, kUnderline, true);
  AppendColored(out, "z", kGreen, 0, true);
  // Colour and style share one opening escape, 33;4, and a single reset ends both.
  EXPECT_EQ(out, "<x\x1b[33;4my\x1b[0m\x1b[32mz\x1b[0m");
}
}  // namespace
}  // namespace app::output
