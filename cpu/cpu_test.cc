#include "cpu/cpu.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <optional>
#include <filesystem>
#include <stop_token>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "cpu/cpu_internal.h"
#include "internal/common/testing/odd_file.h"
#include "internal/common/testing/scoped_env.h"
#include "internal/common/testing/scratch_dir.h"

namespace cpu {
namespace {

// The check cannot see that a failed ASSERT_* ends the test before an empty optional or expected
// is read.
// NOLINTBEGIN(bugprone-unchecked-optional-access)

using common::testing::ScopedEnv;
using namespace std::chrono_literals;

TimesStat line(const char* text) {
  auto t = parseStatLine(text);
  EXPECT_TRUE(t) << text << ": " << t.error().message;
  return t.value_or(TimesStat{});
}

std::vector<std::string> names(const std::vector<TimesStat>& ts) {
  std::vector<std::string> out;
  out.reserve(ts.size());
  for (const auto& t : ts) out.push_back(t.CPU);
  return out;
}

// Start-up again with the stat file of `dir` (nullptr: a directory without one), tick rate 100.
void restartWith(const char* dir) {
  const std::string path = dir == nullptr ? TESTDATA_DIR "/no_such_dir" : std::string(dir);
  ScopedEnv env("HOST_PROC", path.c_str());
  testing::Restart([](int) -> long { return 100; });
}

TEST(ParseStatLine, ReadsCountersInFileOrder) {
  ASSERT_EQ(ClocksPerSec, 100);
  const TimesStat t = line("cpu  100 200 300 400 500 600 700 800 900 1000 1100 1200");
  EXPECT_EQ(t.CPU, "cpu-total");
  EXPECT_EQ(t.User, 1);
  EXPECT_EQ(t.Nice, 2);
  EXPECT_EQ(t.System, 3);
  EXPECT_EQ(t.Idle, 4);
  EXPECT_EQ(t.Iowait, 5);
  EXPECT_EQ(t.Irq, 6);
  EXPECT_EQ(t.Softirq, 7);
  EXPECT_EQ(t.Steal, 8);
  EXPECT_EQ(t.Guest, 9);
  EXPECT_EQ(t.GuestNice, 10);  // counters after the tenth are ignored

  const TimesStat seven = line("cpu3\t1 2 3 4 5 6 7");
  EXPECT_EQ(seven.CPU, "cpu3");
  EXPECT_EQ(seven.Softirq, 0.07);
  EXPECT_EQ(seven.Steal, 0);
  EXPECT_EQ(seven.Guest, 0);
  EXPECT_EQ(seven.GuestNice, 0);
}

TEST(ParseStatLine, SplitsAtUnicodeWhiteSpace) {
  const TimesStat t = line("\u3000cpu\u00A0100\u2003\t2 3 4 5 6 7\r");
  EXPECT_EQ(t.CPU, "cpu-total");
  EXPECT_EQ(t.User, 1);
  EXPECT_EQ(t.Nice, 0.02);
  EXPECT_EQ(t.Softirq, 0.07);
}

TEST(ParseStatLine, AcceptsFloatingPointNotations) {
  const TimesStat t = line("cpu +100 1e2 -100 .5 0 0 0");
  EXPECT_EQ(t.User, 1);
  EXPECT_EQ(t.Nice, 1);
  EXPECT_EQ(t.System, -1);
  EXPECT_EQ(t.Idle, 0.005);
}

TEST(ParseStatLine, RejectsWhatIsNotACpuLine) {
  const struct {
    const char* text;
    const char* want;
  } cases[] = {
      {"", "stat does not contain cpu info"},
      {" \t ", "stat does not contain cpu info"},
      {"intr 1 2 3 4 5 6 7", "not contain cpu"},
      {"CPU 1 2 3 4 5 6 7", "not contain cpu"},
      {"cpu", "cpu line has 0 counters, want at least 7"},
      {"cpu 1 2 3 4 5 6", "cpu line has 6 counters, want at least 7"},
      {"cpu 1 2 x 4 5 6 7", R"(parseFloat: parsing "x": invalid syntax)"},
      {"cpu 1 2 3 4 5 6 7 8 9 1e999", R"(parseFloat: parsing "1e999": value out of range)"},
      {"cpu 1 2 3 4 5 6 7 8,5", R"(parseFloat: parsing "8,5": invalid syntax)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto got = parseStatLine(c.text);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message, c.want);
  }
}

TEST(CalculateBusy, ComparesBusyThenTotal) {
  const struct {
    const char* name;
    const char* t1;
    const char* t2;
    double want;
  } cases[] = {
      {"half busy", "cpu 100 0 50 800 50 0 0 0 0 0", "cpu 150 0 75 875 50 0 0 0 0 0", 50},
      {"nothing changed", "cpu 1 2 3 4 5 6 7", "cpu 1 2 3 4 5 6 7", 0},
      {"only idle rose", "cpu 1 2 3 4 5 6 7", "cpu 1 2 3 900 5 6 7", 0},
      {"busy rose, idle fell as much", "cpu 10 0 0 90 0 0 0", "cpu 20 0 0 80 0 0 0", 100},
      {"busy rose more than total", "cpu 10 0 0 90 0 0 0", "cpu 30 0 0 85 0 0 0", 100},
      {"busy fell", "cpu 30 0 0 90 0 0 0", "cpu 20 0 0 95 0 0 0", 0},
      {"only guest rose", "cpu 1 2 3 4 5 6 7 8 9 10", "cpu 1 2 3 4 5 6 7 8 900 1000", 0},
      {"iowait is busy", "cpu 0 0 0 100 0 0 0", "cpu 0 0 0 150 50 0 0", 50},
      {"steal is busy", "cpu 0 0 0 100 0 0 0 0", "cpu 0 0 0 150 0 0 0 50", 50},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(calculateBusy(line(c.t1), line(c.t2)), c.want);
  }
}

TEST(CalculateBusy, WorksOnDividedValues) {
  // Raw tick arithmetic would give 94.07858328721638 for the same counters.
  const double got =
      calculateBusy(line("cpu 2255257 9550656 1059756 4280348 1979347 8313021 7542208 7923960"),
                    line("cpu 2255924 9551044 1060563 4280562 1979443 8313520 7542237 7924874"));
  EXPECT_EQ(got, 94.07858328717047);
}

TEST(CalculateBusy, SevenCountersEqualTenWithZeros) {
  const double seven =
      calculateBusy(line("cpu 10 20 30 40 50 60 70"), line("cpu 13 21 35 50 50 66 70"));
  const double ten =
      calculateBusy(line("cpu 10 20 30 40 50 60 70 0 0 0"), line("cpu 13 21 35 50 50 66 70 0 0 0"));
  EXPECT_EQ(seven, ten);
  EXPECT_NEAR(seven, 60, 1e-9);
}

TEST(GetAllBusy, SumsBusyCountersAndIdle) {
  const AllBusy got = getAllBusy(line("cpu 100 200 300 400 500 600 700 800 900 1000"));
  // user, system, nice, iowait, irq, softirq and steal; guest and guest_nice count nowhere.
  EXPECT_EQ(got.Busy, 32);
  EXPECT_EQ(got.All, 36);
}

TEST(CalculateAllBusy, PairsRecordsOfEqualReadings) {
  const TimesStat a = line("cpu0 25 0 0 75 0 0 0");
  const TimesStat b = line("cpu0 50 0 0 100 0 0 0");  // a quarter more busy in half as much again
  auto got = calculateAllBusy({a, a}, {b, a});
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, (std::vector<double>{50, 0}));

  auto empty = calculateAllBusy({}, {});
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());

  const struct {
    std::vector<TimesStat> t1, t2;
    const char* want;
  } mismatched[] = {
      {{}, {a}, "received two CPU counts: 0 != 1"},
      {{a}, {}, "received two CPU counts: 1 != 0"},
      {{a, a, a}, {a, a}, "received two CPU counts: 3 != 2"},
  };
  for (const auto& c : mismatched) {
    SCOPED_TRACE(c.want);
    auto r = calculateAllBusy(c.t1, c.t2);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, c.want);
  }
}

TEST(Times, ReadsOverallAndPerCpuLines) {
  using Names = std::vector<std::string>;
  const struct {
    const char* dir;
    Names overall;
    Names percpu;
  } cases[] = {
      {"two_cpus", {"cpu-total"}, {"cpu0", "cpu1"}},
      // Bad and short cpu lines are skipped; the run of cpu lines ends at the first other line.
      {"malformed_cpu_lines", {"cpu-total"}, {"cpu0", "cpu3"}},
      // Whatever the first line holds, the per-CPU form reads the cpu lines after it.
      {"first_line_intr", {}, {"cpu-total"}},
      {"unterminated_cpu_line", {}, {}},
      {"only_overall_line", {"cpu-total"}, {}},
      {"empty", {}, {}},
      {"no_such_dir", {}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.dir);
    const std::string dir = std::string(TESTDATA_DIR "/") + c.dir;
    ScopedEnv env("HOST_PROC", dir.c_str());
    auto overall = Times(false);
    auto percpu = Times(true);
    // No overall reading is a failure that says why; no per-CPU reading is an empty one.
    EXPECT_EQ(overall.has_value(), !c.overall.empty());
    ASSERT_TRUE(percpu);
    EXPECT_EQ(names(overall.value_or(std::vector<TimesStat>{})), c.overall);
    EXPECT_EQ(names(*percpu), c.percpu);
  }
}

TEST(Percent, ComparesWithPreviousCall) {
  restartWith(TESTDATA_DIR "/fifty_percent_before");
  ScopedEnv env("HOST_PROC", TESTDATA_DIR "/fifty_percent_after");
  auto first = Percent(0s, false);
  ASSERT_TRUE(first) << first.error().message;
  EXPECT_EQ(*first, std::vector<double>{50});
  auto second = Percent(0s, false);  // nothing moved since the first call
  ASSERT_TRUE(second);
  EXPECT_EQ(*second, std::vector<double>{0});
  auto percpu = Percent(-1s, true);  // the per-CPU form keeps a reading of its own
  ASSERT_TRUE(percpu);
  EXPECT_EQ(*percpu, std::vector<double>{50});
}

TEST(Percent, StatFileComingAndGoing) {
  const char* good = TESTDATA_DIR "/fifty_percent_after";
  const char* bad = TESTDATA_DIR "/first_line_intr";
  const struct {
    const char* at_start;
    std::vector<const char*> requests;
    std::vector<const char*> want;  // error text, or "" for a list of one, "empty" for none
  } cases[] = {
      {nullptr, {good, good}, {"received two CPU counts: 0 != 1", ""}},
      {nullptr, {nullptr, good}, {"empty", "received two CPU counts: 0 != 1"}},
      {good,
       {bad, bad, good},
       {"received two CPU counts: 1 != 0", "empty", "received two CPU counts: 0 != 1"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.at_start == nullptr ? "unreadable at start" : c.at_start);
    restartWith(c.at_start);
    for (std::size_t i = 0; i < c.requests.size(); ++i) {
      SCOPED_TRACE(i);
      const char* dir = c.requests[i] == nullptr ? TESTDATA_DIR "/no_such_dir" : c.requests[i];
      ScopedEnv env("HOST_PROC", dir);
      auto got = Percent(0s, false);
      const std::string want = c.want[i];
      if (want.empty()) {
        ASSERT_TRUE(got) << got.error().message;
        EXPECT_EQ(got->size(), 1u);
      } else if (want == "empty") {
        ASSERT_TRUE(got) << got.error().message;
        EXPECT_TRUE(got->empty());
      } else {
        ASSERT_FALSE(got);
        EXPECT_EQ(got.error().message, want);
      }
    }
  }
}

// Calls take their readings outside the lock, so the readings can reach it in any order. Three
// readings taken in turn after the remembered one, exchanged in every order: each call reports
// the busy share between two of them in the order they were taken (50 between any two here),
// and the latest stays remembered.
TEST(Percent, OverlappingCallsCompareReadingsInTheOrderTaken) {
  const auto reading = [](double i) {
    TimesStat t;
    t.CPU = "cpu-total";
    t.User = 10 * i;
    t.Idle = 10 * i;
    return std::vector<TimesStat>{t};
  };
  std::vector<int> order = {1, 2, 3};
  int orders = 0;
  do {
    SCOPED_TRACE(::testing::Message() << order[0] << order[1] << order[2]);
    std::optional<std::vector<TimesStat>> last = reading(0);
    const auto at = [](int i) { return std::chrono::steady_clock::time_point(i * 1s); };
    auto last_taken = at(0);
    for (const int i : order) {
      const auto got = compareWithLast(last, last_taken, reading(i), at(i));
      ASSERT_TRUE(got) << got.error().message;
      EXPECT_EQ(*got, std::vector<double>{50}) << "reading " << i;
    }
    ASSERT_TRUE(last);
    EXPECT_EQ(last->front().User, 30);
    EXPECT_EQ(last_taken, at(3));
    ++orders;
  } while (std::next_permutation(order.begin(), order.end()));
  EXPECT_EQ(orders, 6);
}

TEST(Percent, WaitingFormTakesTwoReadings) {
  restartWith(TESTDATA_DIR "/fifty_percent_before");
  ScopedEnv env("HOST_PROC", TESTDATA_DIR "/two_cpus");
  auto got = PercentWithContext({}, 1ms, true);
  ASSERT_TRUE(got) << got.error().message;
  EXPECT_EQ(*got, (std::vector<double>{0, 0}));

  std::stop_source cancelled;
  cancelled.request_stop();
  auto stopped = PercentWithContext(cancelled.get_token(), 1h, false);
  ASSERT_FALSE(stopped);
  EXPECT_EQ(stopped.error().message, "operation canceled");

  // Neither call touched the remembered readings, which still hold the seeding.
  ScopedEnv after("HOST_PROC", TESTDATA_DIR "/fifty_percent_after");
  auto next = Percent(0s, false);
  ASSERT_TRUE(next);
  EXPECT_EQ(*next, std::vector<double>{50});
}

TEST(StartUp, SeedsAtHundredThenTakesTheTickRate) {
  const struct {
    long ticks;
    double want;
  } cases[] = {{100, 100}, {250, 250}, {-1, 100}, {0, 100}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.ticks);
    ScopedEnv env("HOST_PROC", TESTDATA_DIR "/fifty_percent_before");
    static long ticks;
    ticks = c.ticks;
    testing::Restart([](int name) -> long { return name == _SC_CLK_TCK ? ticks : -1; });
    EXPECT_EQ(ClocksPerSec, c.want);
    std::lock_guard guard(lastCPUPercent.lock);
    ASSERT_TRUE(lastCPUPercent.lastCPUTimes);
    ASSERT_EQ(lastCPUPercent.lastCPUTimes->size(), 1u);
    EXPECT_EQ(lastCPUPercent.lastCPUTimes->front().User, 1);  // 100 ticks at 100 per second
    ASSERT_TRUE(lastCPUPercent.lastPerCPUTimes);
    EXPECT_EQ(names(*lastCPUPercent.lastPerCPUTimes), std::vector<std::string>{"cpu0"});
  }
  testing::Restart(::sysconf);
}

// Why a reading came out empty names the stat file; a FIFO, a device or a directory in its place
// fails at once, at start-up too, instead of hanging or feeding the reader without end.
TEST(Times, EmptyReadingNamesTheFileAndItsError) {
  common::testing::ScratchDir dir;
  dir.Write("intr/stat", "intr 1 2 3\n");
  const std::string missing = dir / "missing";
  std::vector<std::pair<std::string, std::string>> cases = {
      {missing, "open " + missing + "/stat: no such file or directory"},
      {dir / "intr", "not contain cpu"},
  };
  for (const auto& odd : common::testing::kOddFiles) {
    ASSERT_TRUE(common::testing::MakeOddFile(odd, dir / (std::string(odd.name) + "/stat")));
    std::string why = "read " + (dir / odd.name);
    why += "/stat: ";
    why += odd.why;
    cases.emplace_back(dir / odd.name, std::move(why));
  }
  for (const auto& [proc, why] : cases) {
    SCOPED_TRACE(proc);
    ScopedEnv env("HOST_PROC", proc.c_str());
    testing::Restart([](int) -> long { return 100; });
    auto got = Percent(0s, false);
    ASSERT_TRUE(got) << got.error().message;
    EXPECT_TRUE(got->empty());
    auto overall = Times(false);
    ASSERT_FALSE(overall);
    std::string want = "no CPU reading from ";
    want += proc;
    want += "/stat: ";
    want += why;
    EXPECT_EQ(overall.error().message, want);
    auto percpu = Times(true);
    ASSERT_TRUE(percpu);
    EXPECT_TRUE(percpu->empty());
  }
}

TEST(Percent, RealProcGivesOnePercentage) {
  testing::Restart(::sysconf);
  auto got = Percent(0s, false);
  ASSERT_TRUE(got) << got.error().message;
  ASSERT_EQ(got->size(), 1u);
  EXPECT_GE(got->front(), 0);
  EXPECT_LE(got->front(), 100);
  auto percpu = Percent(0s, true);
  ASSERT_TRUE(percpu);
  EXPECT_EQ(percpu->size(), static_cast<std::size_t>(::sysconf(_SC_NPROCESSORS_ONLN)));
}

// NOLINTEND(bugprone-unchecked-optional-access)

}  // namespace
}  // namespace cpu
