/*
 * Checks the records of Logger and ErrorLog as they arrive through a pipe or a pseudo-terminal:
 * exact bytes, caller location, threshold, colours, and wholeness under concurrent writers. A
 * fixed time source replaces the clock, and line numbers come from std::source_location, so
 * expected text never depends on when a test runs or where it stands in the file. Short outputs
 * are written first and drained afterwards; the concurrent test needs a reader running meanwhile.
 */
#include "main/output/logger.h"

#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "internal/common/testing/json_reader.h"
#include "internal/common/testing/pipe.h"
#include "internal/common/testing/pty.h"
#include "main/output/color.h"
#include "main/output/testing/fixed_clock.h"

namespace app::output {
namespace {

// The check cannot see that a failed ASSERT_* ends the test before an empty optional or expected
// is read.
// NOLINTBEGIN(bugprone-unchecked-optional-access)

using namespace std::chrono;
using namespace std::chrono_literals;
using common::testing::Lines;
using common::testing::Pipe;

// The clock of the logger records below.
constexpr auto kFixedTime = testing::FixedTime;

TEST(Logger, WritesRecordByteForByte) {
  Pipe p;
  Logger log(p.w, false, kFixedTime);
  // Passed to both calls, so both records carry this line's number and not that of the call.
  const auto here = std::source_location::current();
  log.Error("write: broken pipe", here);
  log.Plain("[PANIC RECOVER] boom \"x\"\nline two", here);
  const std::string line = std::to_string(here.line());
  EXPECT_EQ(
      p.Drain(),
      "{\"time\":\"2026-03-14T17:09:26.5+02:00\",\"level\":\"ERROR\",\"prefix\":\"hostpulse\","
      "\"file\":\"logger_test.cc\",\"line\":\"" +
          line +
          "\",\"message\":\"write: broken pipe\"}\n"
          "{\"time\":\"2026-03-14T17:09:26.5+02:00\",\"level\":\"-\",\"prefix\":\"hostpulse\","
          "\"file\":\"logger_test.cc\",\"line\":\"" +
          line + "\",\"message\":\"[PANIC RECOVER] boom \\\"x\\\"\\nline two\"}\n");
}

TEST(Logger, NamesTheCallersFileAndLine) {
  Pipe p;
  Logger log(p.w, false, kFixedTime);
  // Adds 1 to name the Fatal call directly below, where its default location argument is
  // evaluated. The two statements must stay adjacent.
  const auto line = std::source_location::current().line() + 1;
  log.Fatal("listen tcp :1323: bind: address already in use");
  EXPECT_NE(p.Drain().find("\"file\":\"logger_test.cc\",\"line\":\"" + std::to_string(line) +
                           "\",\"message\":\"listen tcp :1323: bind: address already in use\"}\n"),
            std::string::npos);
}

TEST(Logger, AppliesThresholdAndLevelColours) {
  const struct {
    Level level;
    bool color;
    const char* want;  // the level member, or nullptr when the record is dropped
  } cases[] = {
      {Level::kPlain, false, "-"},
      {Level::kPlain, true, "-"},
      {Level::kDebug, true, nullptr},
      {Level::kInfo, false, nullptr},
      {Level::kWarn, true, nullptr},
      {Level::kError, false, "ERROR"},
      {Level::kError, true, "\x1b[31mERROR\x1b[0m"},
      {Level::kOff, true, ""},
      {Level::kPanic, true, "\x1b[33;4mPANIC\x1b[0m"},
      {Level::kFatal, false, "FATAL"},
      {Level::kFatal, true, "\x1b[31;4mFATAL\x1b[0m"},
  };
  for (const auto& c : cases) {
    // Packs both inputs into one number, level times two plus one for colour: kError is 4, so with
    // colour the trace shows 9.
    SCOPED_TRACE(static_cast<int>(c.level) * 2 + c.color);
    Pipe p;
    Logger log(p.w, c.color, kFixedTime);
    log.Log(c.level, "m", std::source_location::current());
    const std::string out = p.Drain();
    if (c.want == nullptr) {
      EXPECT_EQ(out, "");
    } else {
      // The neighbouring members are part of the match, so nothing else can stand between the
      // quotes. For kOff, whose name is empty, this is what makes the check mean anything.
      EXPECT_NE(out.find(std::string(",\"level\":\"") + c.want + "\",\"prefix\":"),
                std::string::npos)
          << out;
    }
  }
}

TEST(Logger, ColoursOnTerminalOnly) {
  common::testing::Pty pty;
  ASSERT_TRUE(pty.Ok());
  const int master = pty.master;
  const int terminal = pty.terminal;
  termios raw{};
  // The current settings are read first, so cfmakeraw changes only the flags it is meant to.
  ASSERT_EQ(::tcgetattr(terminal, &raw), 0);
  ::cfmakeraw(&raw);  // no \r before \n, so the record arrives as written
  ASSERT_EQ(::tcsetattr(terminal, TCSANOW, &raw), 0);

  Pipe p;
  EXPECT_TRUE(IsTerminal(terminal));
  EXPECT_FALSE(IsTerminal(p.w));
  // tcgetattr fails on an invalid descriptor, which counts as not being a terminal.
  EXPECT_FALSE(IsTerminal(-1));

  Logger on_terminal(terminal, IsTerminal(terminal), kFixedTime);
  on_terminal.Fatal("stop");
  std::string got;
  // One read may return only part of the record, so pieces are gathered until the line feed
  // arrives. poll limits each wait to 10 seconds, so a lost record fails the test and does not
  // hang it.
  while (!got.ends_with('\n')) {
    pollfd pfd{master, POLLIN, 0};
    ASSERT_EQ(::poll(&pfd, 1, 10'000), 1) << "record never reached the terminal: " << got;
    char buf[512];
    const ssize_t n = ::read(master, buf, sizeof buf);
    ASSERT_GT(n, 0);
    got.append(buf, static_cast<std::size_t>(n));
  }
  EXPECT_NE(got.find("\"level\":\"\x1b[31;4mFATAL\x1b[0m\""), std::string::npos) << got;

  // The same call on a pipe must give the bare level name and no ESC anywhere in the record.
  Logger on_pipe(p.w, IsTerminal(p.w), kFixedTime);
  on_pipe.Fatal("stop");
  const std::string piped = p.Drain();
  EXPECT_NE(piped.find("\"level\":\"FATAL\""), std::string::npos) << piped;
  EXPECT_EQ(piped.find('\x1b'), std::string::npos);
}

TEST(Logger, ConcurrentRecordsStayWhole) {
  constexpr int kThreads = 8;
  constexpr int kRecords = 200;
  Pipe p;
  Logger log(p.w, false, kFixedTime);
  // Read while writing: the records outgrow the pipe's buffer.
  auto reader = p.Collect();
  {
    // Leaving this block joins the writers, so the pipe is closed only after the last record is in
    // it.
    std::vector<std::jthread> writers;
    writers.reserve(kThreads);
    for (int t = 0; t < kThreads; ++t) {
      writers.emplace_back([&log, t] {
        // Length and letter both tell the thread: t = 2 writes 102 times the letter c. A record
        // mixed from two threads would fail one of the checks below.
        const std::string message(100 + static_cast<std::size_t>(t), static_cast<char>('a' + t));
        for (int i = 0; i < kRecords; ++i) log.Error(message);
      });
    }
  }
  p.CloseWrite();
  const auto all = Lines(reader.get());
  // 8 threads with 200 records each must give 1600 lines, so a lost or split record shows up in
  // the count.
  ASSERT_EQ(all.size(), static_cast<std::size_t>(kThreads * kRecords));
  for (const std::string& l : all) {
    const auto record = common::testing::ParseJson(l);
    ASSERT_TRUE(record.has_value()) << l;
    const auto* message = record->Member("message");
    ASSERT_NE(message, nullptr) << l;
    // The first letter gives back the expected length: c stands for 100 + 2.
    ASSERT_EQ(message->text.size(), 100 + static_cast<std::size_t>(message->text[0] - 'a')) << l;
    ASSERT_EQ(message->text.find_first_not_of(message->text[0]), std::string::npos) << l;
  }
}

TEST(ErrorLog, PrefixesAndEndsEachEntryWithOneLineFeed) {
  // The second message already ends in a line feed and gets no other; its inner one is kept, so an
  // entry may span several lines. The empty message still gives a complete line.
  const struct {
    const char* message;
    const char* want;
  } cases[] = {
      {"http: Accept error: too many open files; retrying in 5ms",
       "hostpulse: http: Accept error: too many open files; retrying in 5ms\n"},
      {"http: panic serving 127.0.0.1:4000: boom\n#0 f\n",
       "hostpulse: http: panic serving 127.0.0.1:4000: boom\n#0 f\n"},
      {"", "hostpulse: \n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    Pipe p;
    ErrorLog log(p.w);
    log.Write(c.message);
    EXPECT_EQ(p.Drain(), c.want);
  }
}
// NOLINTEND(bugprone-unchecked-optional-access)

}  // namespace
}  // namespace app::output
