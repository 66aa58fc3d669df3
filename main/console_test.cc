/*
 * Checks the console's output forms against literal expected text, and its loggers and line writer
 * by what arrives at the far end of a pipe or pseudo-terminal. The code under test gets a pipe's
 * write descriptor, and the test closes that descriptor before it collects the output, because end
 * of file is what ends the reading. Small outputs are drained afterwards on the same thread;
 * outputs that outgrow a pipe need a reader on another thread. Logger records take a fixed clock,
 * so their bytes can be predicted. Traces vary from build to build, so they are checked by their
 * opening, a known frame and their size.
 */
#include "main/console.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sys/syscall.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "internal/common/testing/json_reader.h"
#include "internal/common/testing/scoped_env.h"
#include "main/stdout.h"
#include "main/version.h"

namespace app {
namespace {

using namespace std::chrono;
using namespace std::chrono_literals;

// 2026-03-14 15:09:26 UTC.
const system_clock::time_point kBase = sys_days{2026y / March / 14} + 15h + 9min + 26s;

// The clock of the logger records below: half past the base second, two hours east of UTC.
void fixedTime(std::string& out) {
  // Gives 2026-03-14T17:09:26.5+02:00: 15:09:26 UTC moved two hours on, with the half second
  // written without trailing zeros. The byte-for-byte test below spells out this text, so the two
  // change together.
  AppendTime(out, kBase + 500ms, 2h);
}

// A pipe whose read end collects what was written once the write end is closed.
struct Pipe {
  // -1 means not open. If pipe2 fails both stay -1, and neither the destructor nor CloseWrite
  // closes anything.
  int r = -1;
  int w = -1;
  Pipe() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) == 0) {
      r = fds[0];
      w = fds[1];
    }
  }
  ~Pipe() {
    // Does nothing when a test has already closed the write end, so the descriptor is closed once
    // only.
    CloseWrite();
    if (r >= 0) ::close(r);
  }
  // A copy would hold the same two numbers and close them a second time, by when they might belong
  // to another open file.
  Pipe(const Pipe&) = delete;
  Pipe& operator=(const Pipe&) = delete;
  void CloseWrite() {
    if (w >= 0) ::close(w);
    // Forgetting the number makes a second call harmless; Drain and the destructor both rely on
    // that.
    w = -1;
  }
  // Everything written, up to end of file.
  std::string Drain() {
    // read reports end of file only when no write end is open, so without this the loop below
    // would block after the last byte. Nothing has read until now, so what was written must fit in
    // the pipe's buffer, and a logger on this pipe must be finished with it.
    CloseWrite();
    std::string out;
    char buf[4096];
    for (;;) {
      const ssize_t n = ::read(r, buf, sizeof buf);
      if (n <= 0) break;
      out.append(buf, static_cast<std::size_t>(n));
    }
    return out;
  }
};

// Removes each colour sequence from the escape byte through the next 'm': in "\x1b[31mv1" the
// escape is at 0 and the 'm' at 4, so five characters go and "v1" stays. The search then restarts
// from the beginning.
std::string withoutEscapes(std::string s) {
  for (auto pos = s.find('\x1b'); pos != std::string::npos; pos = s.find('\x1b')) {
    s.erase(pos, s.find('m', pos) - pos + 1);
  }
  return s;
}

// Splits at line feeds and leaves them out. Empty lines are kept, but text after the last line
// feed is not returned: "\na\nb" gives "" and "a". A caller that cares about an unfinished last
// line has to check for the final line feed itself.
std::vector<std::string> lines(const std::string& s) {
  std::vector<std::string> out;
  std::size_t start = 0;
  for (auto nl = s.find('\n'); nl != std::string::npos; nl = s.find('\n', start)) {
    out.push_back(s.substr(start, nl - start));
    start = nl + 1;
  }
  return out;
}

TEST(Banner, HasFigureVersionDescriptionAndAddress) {
  const std::string plain = Banner(false);
  ASSERT_TRUE(plain.ends_with('\n'));
  EXPECT_EQ(plain.find('\x1b'), std::string::npos);
  const auto l = lines(plain);
  // One empty line, four of the figure, the description, the man page and two closing lines make
  // nine. The assertion stops the test here on any other count, which keeps the fixed indexes
  // below in range.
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
  // With the escapes taken out both forms must be equal, so colour may add sequences but change no
  // text or spacing.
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
    // Names the table row in a failure message, since the line number of the check is the same for
    // all rows.
    SCOPED_TRACE(c.want);
    EXPECT_EQ(ListeningLine(c.address, c.color), c.want);
  }
}

// Below one second a single unit is used, with a fraction if needed: 999'999ns is still 999.999µs.
// From one second on, minutes and hours appear once reached, and the smaller units then stay even
// at zero, as in 1m0s and 1h0m0s. The last row is the lowest 64-bit count, whose magnitude is one
// more than the highest, hence the final 808 against 807; it cannot be negated in the same signed
// type.
TEST(FormatDuration, PicksUnitAndDropsTrailingZeros) {
  const struct {
    nanoseconds d;
    const char* want;
  } cases[] = {
      {0ns, "0s"},
      {1ns, "1ns"},
      {850ns, "850ns"},
      {999ns, "999ns"},
      {1us, "1µs"},
      {1500ns, "1.5µs"},
      {1001ns, "1.001µs"},
      {999'999ns, "999.999µs"},
      {2250us, "2.25ms"},
      {640ms, "640ms"},
      {999'999'999ns, "999.999999ms"},
      {1s, "1s"},
      {1s + 1ns, "1.000000001s"},
      {60s, "1m0s"},
      {61500ms, "1m1.5s"},
      {1h, "1h0m0s"},
      {25h + 2min + 3s, "25h2m3s"},
      {-1500ns, "-1.5µs"},
      {-61500ms, "-1m1.5s"},
      {nanoseconds::max(), "2562047h47m16.854775807s"},
      {nanoseconds::min(), "-2562047h47m16.854775808s"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(FormatDuration(c.d), c.want);
  }
}

// The offset is added before the date is split up, so 01:00 on 1 March 2024 at -2h falls on 29
// February. The last row lies half a second before the epoch: its seconds must round down to
// 23:59:59 with a fraction of .5, where rounding towards zero would give midnight and a negative
// fraction.
TEST(AppendTime, WritesFractionAndZone) {
  const struct {
    system_clock::time_point t;
    seconds offset;
    const char* want;
  } cases[] = {
      {kBase, 0s, "2026-03-14T15:09:26Z"},
      {kBase + 500ms, 2h, "2026-03-14T17:09:26.5+02:00"},
      {kBase + 123456789ns, -(5h + 30min), "2026-03-14T09:39:26.123456789-05:30"},
      {kBase + 1ns, 0s, "2026-03-14T15:09:26.000000001Z"},
      {kBase + 120ms, 0s, "2026-03-14T15:09:26.12Z"},
      {kBase, 5h + 45min, "2026-03-14T20:54:26+05:45"},
      {kBase, -30min, "2026-03-14T14:39:26-00:30"},
      // Offsets move the date too.
      {sys_days{2026y / December / 31} + 23h + 30min, 1h, "2027-01-01T00:30:00+01:00"},
      {sys_days{2024y / March / 1} + 1h, -2h, "2024-02-29T23:00:00-02:00"},
      {system_clock::time_point{} - 500ms, 0s, "1969-12-31T23:59:59.5Z"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    // The leading mark shows that the time is appended and that what the string already held is
    // kept.
    std::string out = "<";
    AppendTime(out, c.t, c.offset);
    EXPECT_EQ(out, std::string("<") + c.want);
  }
}

// POSIX zone strings count hours west of Greenwich as positive, so the signs look reversed: EET-2
// is +02:00 and XST+5:30 is -05:30.
TEST(AppendLocalNow, FollowsTimeZone) {
  const struct {
    const char* tz;
    const char* zone;
  } cases[] = {{"UTC0", "Z"}, {"EET-2", "+02:00"}, {"XST+5:30", "-05:30"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.tz);
    // The C library keeps the zone it last read and localtime_r need not look at TZ again, so a
    // tzset call has to follow the change.
    common::testing::ScopedEnv env("TZ", c.tz);
    ::tzset();
    std::string out;
    AppendLocalNow(out);
    // The moment is the real clock's, so only the zone at the end and the fixed separators can be
    // checked.
    EXPECT_TRUE(out.ends_with(c.zone)) << out;
    // YYYY-MM-DDTHH:MM:SS, an optional fraction, then the zone.
    ASSERT_GE(out.size(), 19u);
    EXPECT_EQ(out[4], '-');
    EXPECT_EQ(out[10], 'T');
    EXPECT_EQ(out[13], ':');
  }
  ::tzset();
}

TEST(AppendQuoted, EscapesWhatIsNotPrintable) {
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
    AppendQuoted(out, c.in);
    EXPECT_EQ(out, c.want);
  }
}

TEST(Logger, WritesRecordByteForByte) {
  Pipe p;
  Logger log(p.w, false, fixedTime);
  // Taken once and passed to both calls, so both records carry the same line number and the
  // expected text needs only one.
  const auto here = std::source_location::current();
  log.Error("write: broken pipe", here);
  log.Plain("[PANIC RECOVER] boom \"x\"\nline two", here);
  const std::string line = std::to_string(here.line());
  // The file appears without its directories and the line number as a string. The quotes and the
  // line feed inside the second message are escaped, so each record remains one line.
  EXPECT_EQ(
      p.Drain(),
      "{\"time\":\"2026-03-14T17:09:26.5+02:00\",\"level\":\"ERROR\",\"prefix\":\"hostpulse\","
      "\"file\":\"console_test.cc\",\"line\":\"" +
          line +
          "\",\"message\":\"write: broken pipe\"}\n"
          "{\"time\":\"2026-03-14T17:09:26.5+02:00\",\"level\":\"-\",\"prefix\":\"hostpulse\","
          "\"file\":\"console_test.cc\",\"line\":\"" +
          line + "\",\"message\":\"[PANIC RECOVER] boom \\\"x\\\"\\nline two\"}\n");
}

TEST(Logger, NamesTheCallersFileAndLine) {
  Pipe p;
  Logger log(p.w, false, fixedTime);
  // The default source_location argument is evaluated where Fatal is called, so the record must
  // name the very next line. Nothing may be put between these two statements.
  const auto line = std::source_location::current().line() + 1;
  log.Fatal("listen tcp :1323: bind: address already in use");
  EXPECT_NE(p.Drain().find("\"file\":\"console_test.cc\",\"line\":\"" + std::to_string(line) +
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
    // Gives each pair of level and colour its own number: kError is 4, so with colour it shows as
    // 9 and without as 8.
    SCOPED_TRACE(static_cast<int>(c.level) * 2 + c.color);
    Pipe p;
    Logger log(p.w, c.color, fixedTime);
    log.Log(c.level, "m", std::source_location::current());
    const std::string out = p.Drain();
    // A null pointer means no record at all, unlike the empty string of kOff, whose record is
    // written with an empty level. Plain records pass although kPlain is the lowest value of the
    // enum.
    if (c.want == nullptr) {
      EXPECT_EQ(out, "");
    } else {
      // The search text runs on into the next member, so a missing reset sequence or a stray
      // character after the level makes it fail.
      EXPECT_NE(out.find(std::string(",\"level\":\"") + c.want + "\",\"prefix\":"),
                std::string::npos)
          << out;
    }
  }
}

TEST(Logger, ColoursOnTerminalOnly) {
  // The master side of a pseudo-terminal stands in for the screen. O_NOCTTY keeps it from becoming
  // the test process's controlling terminal. grantpt and unlockpt have to come before the other
  // side can be opened by name.
  const int master = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  ASSERT_GE(master, 0);
  ASSERT_EQ(::grantpt(master), 0);
  ASSERT_EQ(::unlockpt(master), 0);
  const int terminal = ::open(::ptsname(master), O_RDWR | O_NOCTTY | O_CLOEXEC);
  ASSERT_GE(terminal, 0);
  termios raw{};
  ASSERT_EQ(::tcgetattr(terminal, &raw), 0);
  ::cfmakeraw(&raw);  // no \r before \n, so the record arrives as written
  ASSERT_EQ(::tcsetattr(terminal, TCSANOW, &raw), 0);

  Pipe p;
  EXPECT_TRUE(IsTerminal(terminal));
  EXPECT_FALSE(IsTerminal(p.w));
  EXPECT_FALSE(IsTerminal(-1));

  Logger on_terminal(terminal, IsTerminal(terminal), fixedTime);
  on_terminal.Fatal("stop");
  std::string got;
  // A terminal may hand over a record in pieces, and there is no end of file while the other side
  // is open, so the closing line feed marks the end. The poll limit of ten seconds turns a lost
  // record into a failure instead of a hang.
  while (!got.ends_with('\n')) {
    pollfd pfd{master, POLLIN, 0};
    ASSERT_EQ(::poll(&pfd, 1, 10'000), 1) << "record never reached the terminal: " << got;
    char buf[512];
    const ssize_t n = ::read(master, buf, sizeof buf);
    ASSERT_GT(n, 0);
    got.append(buf, static_cast<std::size_t>(n));
  }
  EXPECT_NE(got.find("\"level\":\"\x1b[31;4mFATAL\x1b[0m\""), std::string::npos) << got;

  Logger on_pipe(p.w, IsTerminal(p.w), fixedTime);
  on_pipe.Fatal("stop");
  const std::string piped = p.Drain();
  EXPECT_NE(piped.find("\"level\":\"FATAL\""), std::string::npos) << piped;
  EXPECT_EQ(piped.find('\x1b'), std::string::npos);
  ::close(terminal);
  ::close(master);
}

TEST(ColorWanted, TerminalWithoutNoColorOnly) {
  const int master = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  ASSERT_GE(master, 0);
  ASSERT_EQ(::grantpt(master), 0);
  ASSERT_EQ(::unlockpt(master), 0);
  const int terminal = ::open(::ptsname(master), O_RDWR | O_NOCTTY | O_CLOEXEC);
  ASSERT_GE(terminal, 0);
  Pipe p;
  // Only emptiness counts, not the meaning of the value: "0" and "no" switch colour off just as
  // "1" does, while an empty value leaves it on.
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
  ::close(terminal);
  ::close(master);
}

TEST(Logger, ConcurrentRecordsStayWhole) {
  constexpr int kThreads = 8;
  constexpr int kRecords = 200;
  Pipe p;
  Logger log(p.w, false, fixedTime);
  // Read while writing: the records outgrow the pipe's buffer.
  auto reader = std::async(std::launch::async, [&] {
    std::string all;
    char buf[8192];
    for (ssize_t n; (n = ::read(p.r, buf, sizeof buf)) > 0;) {
      all.append(buf, static_cast<std::size_t>(n));
    }
    return all;
  });
  {
    // The threads are joined when this block ends, so all records are written before the pipe's
    // write end is closed below.
    std::vector<std::jthread> writers;
    writers.reserve(kThreads);
    for (int t = 0; t < kThreads; ++t) {
      writers.emplace_back([&log, t] {
        // Each thread has its own letter and length: thread 3 writes 103 times 'd'. A record can
        // thus be checked without knowing which thread it came from.
        const std::string message(100 + static_cast<std::size_t>(t), static_cast<char>('a' + t));
        for (int i = 0; i < kRecords; ++i) log.Error(message);
      });
    }
  }
  // The reader stops only at end of file, so this must come before reader.get().
  p.CloseWrite();
  const auto all = lines(reader.get());
  ASSERT_EQ(all.size(), static_cast<std::size_t>(kThreads * kRecords));
  for (const std::string& l : all) {
    const auto record = common::testing::ParseJson(l);
    ASSERT_TRUE(record.has_value()) << l;
    const auto* message = record->Member("message");
    ASSERT_NE(message, nullptr) << l;
    // The first letter tells the expected length: 'd' is 3 after 'a', so 103. Text mixed from two
    // threads fails here or at the check for a single letter below.
    ASSERT_EQ(message->text.size(), 100 + static_cast<std::size_t>(message->text[0] - 'a')) << l;
    ASSERT_EQ(message->text.find_first_not_of(message->text[0]), std::string::npos) << l;
  }
}

// Reads `fd` until end of file on another thread.
std::future<std::string> readAll(int fd) {
  // The result is ready only after the pipe's write end has been closed, so callers do that before
  // get().
  return std::async(std::launch::async, [fd] {
    std::string all;
    char buf[65536];
    for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) {
      all.append(buf, static_cast<std::size_t>(n));
    }
    return all;
  });
}

// The text the writer puts out for `n` lost lines, kept simple so that the tests can read the
// number back.
std::string droppedRecord(std::uint64_t n) {
  return "dropped " + std::to_string(n) + "\n";
}

TEST(LineWriter, KeepsLongLinesOfConcurrentWritersWhole) {
  // Writes to a pipe over 4 KiB are not atomic; with one writing thread that cannot matter.
  constexpr int kThreads = 8;
  constexpr int kLines = 40;
  Pipe p;
  auto reader = readAll(p.r);
  {
    LineWriter writer(p.w, kOutputQueueBytes, droppedRecord);
    // The threads below know only the descriptor; this connects what WriteAll sends there with the
    // writer.
    RouteThrough(&writer);
    std::vector<std::jthread> writers;
    for (int t = 0; t < kThreads; ++t) {
      writers.emplace_back([t, fd = p.w] {
        const std::string line =
            std::string(60000 + static_cast<std::size_t>(t), static_cast<char>('a' + t)) + "\n";
        for (int i = 0; i < kLines; ++i) WriteAll(fd, line);
      });
    }
    // Joins the threads, so that the flush below starts after the last line has been handed over.
    writers.clear();
    EXPECT_TRUE(writer.Flush(std::chrono::seconds(20)));
    // The route is taken away before the writer goes out of scope, so it never points at a
    // destroyed object.
    RouteThrough(nullptr);
  }
  p.CloseWrite();
  // 19 MB outruns the queue, so some lines may be dropped; each drop is counted in a record.
  std::uint64_t seen = 0;
  for (const std::string& l : lines(reader.get())) {
    ASSERT_FALSE(l.empty());
    if (l.starts_with("dropped ")) {
      // Skips the eight characters of "dropped " and adds the count, so "dropped 12" stands for
      // twelve lines.
      seen += std::stoull(l.substr(8));
      continue;
    }
    ASSERT_EQ(l.size(), 60000 + static_cast<std::size_t>(l[0] - 'a')) << l.substr(0, 40);
    ASSERT_EQ(l.find_first_not_of(l[0]), std::string::npos) << l.substr(0, 40);
    ++seen;
  }
  // Each of the 8 * 40 = 320 lines must have arrived whole or been counted as dropped, exactly
  // once.
  EXPECT_EQ(seen, static_cast<std::uint64_t>(kThreads * kLines));
}

TEST(LineWriter, DropsWhileStuckThenSaysHowManyInOrder) {
  Pipe p;
  // Shrinks the pipe's buffer so that it fills after a few dozen lines and the queue has to take
  // the rest.
  ASSERT_GE(::fcntl(p.w, F_SETPIPE_SZ, 4096), 0);
  constexpr std::size_t kCapacity = 64 << 10;
  constexpr int kLines = 2000;  // 200 KB: more than the pipe and the queue hold
  LineWriter writer(p.w, kCapacity, droppedRecord);
  // Nobody reads: every Write returns anyway, and what does not fit is dropped.
  for (int i = 0; i < kLines; ++i) {
    // A line is 98 to 101 bytes long, so the 64 KiB queue holds roughly 650 of the 2000 and both
    // bounds on the dropped count below have room.
    std::string line = "line " + std::to_string(i) + " " + std::string(90, 'x') + "\n";
    writer.Write(line);
  }
  // With no reader the queue cannot empty, so the flush has to give up at its time limit and say
  // so.
  EXPECT_FALSE(writer.Flush(std::chrono::milliseconds(50)));
  const std::uint64_t dropped = writer.Dropped();
  EXPECT_GT(dropped, 0u);
  EXPECT_LT(dropped, static_cast<std::uint64_t>(kLines));
  auto reader = readAll(p.r);
  // Output flows again: the record comes out even with no further line.
  ASSERT_TRUE(writer.Flush(std::chrono::seconds(20)));
  writer.Write("after\n");
  ASSERT_TRUE(writer.Flush(std::chrono::seconds(20)));
  p.CloseWrite();  // the writer only writes; its descriptor closes here
  const auto all = lines(reader.get());
  ASSERT_GE(all.size(), 3u);
  EXPECT_EQ(all.back(), "after");
  // The record stands where the gap is: after the lines that were kept and before the first one
  // accepted later.
  EXPECT_EQ(all[all.size() - 2], "dropped " + std::to_string(dropped));
  // What was kept is the first lines, in order, with no gap before the record.
  ASSERT_EQ(all.size() - 2, kLines - dropped);
  // Leaves out the last two entries, the record and "after". With 1350 lines dropped, 650 numbered
  // lines remain, from 0 to 649.
  for (std::size_t i = 0; i + 2 < all.size(); ++i) {
    ASSERT_TRUE(all[i].starts_with("line " + std::to_string(i) + " ")) << all[i];
  }
}

TEST(LineWriter, TakesALineLargerThanTheQueueWhenEmpty) {
  Pipe p;
  auto reader = readAll(p.r);
  // At 300 KiB this is more than four times the queue's capacity. Holding lines strictly to that
  // capacity would mean it could never be written at all.
  const std::string big = std::string(300 << 10, 'b') + "\n";
  {
    LineWriter writer(p.w, 64 << 10, droppedRecord);
    writer.Write(big);
    ASSERT_TRUE(writer.Flush(std::chrono::seconds(20)));
    EXPECT_EQ(writer.Dropped(), 0u);
  }
  p.CloseWrite();
  EXPECT_EQ(reader.get(), big);
}

TEST(LineWriter, FatalRecordLeavesBeforeTheCallerExits) {
  Pipe p;
  auto reader = readAll(p.r);
  Logger log(p.w, false, fixedTime);
  {
    LineWriter writer(p.w, kOutputQueueBytes, droppedRecord);
    RouteThrough(&writer);
    log.Plain("queued first");
    log.Fatal("listen tcp :1323: bind: address already in use");
    // Fatal has waited: both are out before the writer is even stopped.
    EXPECT_TRUE(writer.Flush(std::chrono::milliseconds(0)));
    RouteThrough(nullptr);
  }
  p.CloseWrite();
  const auto all = lines(reader.get());
  // The plain record was queued first and must also leave first; the fatal one does not overtake
  // it.
  ASSERT_EQ(all.size(), 2u);
  EXPECT_NE(all[0].find("queued first"), std::string::npos);
  EXPECT_NE(all[1].find("\"level\":\"FATAL\""), std::string::npos);
}

TEST(ErrorLog, PrefixesAndEndsEachEntryWithOneLineFeed) {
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
    // A new pipe for each row, because Drain closes the write end. The rows cover a message
    // without a line feed, one that ends with its own, and an empty one, which still yields the
    // prefix and a line feed.
    Pipe p;
    ErrorLog log(p.w);
    log.Write(c.message);
    EXPECT_EQ(p.Drain(), c.want);
  }
}

TEST(CaptureTrace, SymbolisesCallerAndKeepsToLimit) {
  const std::string trace = CaptureTrace(65536);
  EXPECT_TRUE(trace.starts_with("#0 ")) << trace;
  // The TEST macro turns the body into a method called TestBody, so that name in the trace shows
  // that the frames were resolved to symbols.
  EXPECT_NE(trace.find("TestBody"), std::string::npos) << trace;
  // The full trace has to be longer than the largest limit tried below, or the cut ones could not
  // be exactly as long as their limit.
  ASSERT_GT(trace.size(), 100u);
  for (std::size_t limit : {0u, 1u, 10u, 100u}) {
    SCOPED_TRACE(limit);
    const std::string cut = CaptureTrace(limit);
    EXPECT_EQ(cut.size(), limit);
    // Short limits cut into the opening itself: a limit of 1 leaves "#" and 0 leaves nothing, and
    // both are still beginnings of "#0 ".
    EXPECT_TRUE(std::string_view("#0 ").starts_with(cut.substr(0, 3))) << cut;
  }
}

TEST(CaptureTaskTrace, ListsThreadsThenCallersFrames) {
  // `named` holds the trace back until the other thread has its name, and `release` keeps that
  // thread alive until the trace is taken. Both are declared before the thread, so they outlive
  // it.
  std::promise<void> named;
  std::promise<void> release;
  std::jthread peer([&] {
    ::pthread_setname_np(::pthread_self(), "hp-peer");
    named.set_value();
    release.get_future().wait();
  });
  named.get_future().wait();
  const std::string trace = CaptureTaskTrace(4096);
  // Must happen before the function ends, since the jthread's destructor waits for a thread that
  // is itself waiting for this.
  release.set_value();

  // The list shows kernel thread ids, which is what gettid returns; std::thread::id is a different
  // value.
  const std::string self = std::to_string(::syscall(SYS_gettid));
  ASSERT_TRUE(trace.starts_with("threads: ")) << trace;
  const std::string first_line = trace.substr(0, trace.find('\n'));
  EXPECT_TRUE(first_line.starts_with("threads: " + self + " \"")) << first_line;
  EXPECT_NE(first_line.find("\" (this one), "), std::string::npos) << first_line;
  EXPECT_NE(first_line.find(" \"hp-peer\""), std::string::npos) << first_line;
  EXPECT_NE(trace.find("\n#0 "), std::string::npos) << trace;
  EXPECT_LE(trace.size(), 4096u);
  EXPECT_LE(CaptureTaskTrace(40).size(), 40u);
  // The list takes at most a quarter of the room; too little for one name gives the count.
  const std::string tight = CaptureTaskTrace(120);
  // A quarter of 120 is 30. If no line feed were found, npos would fail this check too.
  EXPECT_LE(tight.find('\n'), 30u) << tight;
  EXPECT_TRUE(tight.starts_with("threads: ")) << tight;
}

TEST(RecoveryMessage, CarriesErrorAndBoundedTrace) {
  const std::string m = RecoveryMessage("boom");
  EXPECT_TRUE(m.starts_with("[PANIC RECOVER] boom threads: ")) << m;
  EXPECT_TRUE(m.ends_with('\n'));
  // The trace's 4096 bytes are counted apart from the words before it, and the last 1 is the
  // closing line feed.
  EXPECT_LE(m.size(), std::string_view("[PANIC RECOVER] boom ").size() + 4096 + 1);

  // As a plain record it stays one physical line.
  Pipe p;
  Logger log(p.w, false, fixedTime);
  log.Plain(m);
  const std::string record = p.Drain();
  // The first line feed found is also the last character, so those of the trace were all escaped.
  EXPECT_EQ(record.find('\n'), record.size() - 1);
  EXPECT_NE(record.find("\"level\":\"-\""), std::string::npos);
  EXPECT_NE(record.find("\"message\":\"[PANIC RECOVER] boom threads: "), std::string::npos);
  EXPECT_TRUE(record.ends_with("\\n\"}\n")) << record;
}

TEST(PanicServingMessage, NamesPeerThenThisThreadsTrace) {
  const std::string m = PanicServingMessage("[::1]:54321", "boom");
  // The frames follow the first line directly, with no list of threads between them as in the
  // recovery message.
  EXPECT_TRUE(m.starts_with("http: panic serving [::1]:54321: boom\n#0 ")) << m;
  EXPECT_NE(m.find("TestBody"), std::string::npos);
  EXPECT_LE(m.size(), std::string_view("http: panic serving [::1]:54321: boom\n").size() + 65536);
}

}  // namespace
}  // namespace app
