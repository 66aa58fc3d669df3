/*
 * Runs whole scrapes against small directories of host files and checks the text that comes back.
 * HOST_PROC points a scrape at a checked-in or scratch directory, while fakeSources pins the load,
 * disk and clock readings that such files would not hold still. Failure lines go into a Pipe, so a
 * test can check both outputs of ScrapeMetrics: the body it returns and the lines it prints.
 * HOST_PROC must be set before the scrape, and before any threads that scrape are started. Some
 * state outlives one scrape (meminfo headers, the root mount's labels, the CPU reader's remembered
 * times), so several tests scrape more than once and compare.
 */
#include "main/metrics/scrape.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>
#include <thread>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>

#include "cpu/cpu.h"
#include "internal/common/testing/odd_file.h"
#include "internal/common/testing/pipe.h"
#include "internal/common/testing/scoped_env.h"
#include "internal/common/testing/scratch_dir.h"
#include "main/output/version.h"
#include "mem/mem.h"

namespace app::metrics {
namespace {

using common::testing::Pipe;

// A std::string rather than a literal, so that the tests can build paths and expected error lines
// from it with +.
const std::string kData = TESTDATA_DIR;

// Five different numbers, in the order size, free, available, inodes, free inodes, so that two
// swapped fields would show in the expected body. The path asked for is ignored.
std::expected<disk::SpaceStat, common::Error> fakeSpace(std::string_view) {
  return disk::SpaceStat{4096000, 1228800, 819200, 500, 400};
}
// EACCES comes out as "permission denied" in the line the scrape prints; the failing load and
// clock fakes work the same way with "bad address" and "invalid argument".
std::expected<disk::SpaceStat, common::Error> failingSpace(std::string_view) {
  return std::unexpected(common::ErrnoError(EACCES));
}
// All three values are exact in binary, so they print as 0.5, 1.25 and 2; the last also shows that
// a whole number is written without a decimal point.
std::expected<load::AvgStat, common::Error> fakeAvg() {
  return load::AvgStat{0.5, 1.25, 2};
}
std::expected<load::AvgStat, common::Error> failingAvg() {
  return std::unexpected(common::ErrnoError(EFAULT));
}
// The boot time is the real time less the time since boot: 1700001000.25 - 999.5 = 1700000000.75.
// The expected body has 1700000000, so the fraction is cut off, not rounded up, while
// node_time_seconds keeps its .25.
std::expected<std::chrono::nanoseconds, common::Error> fakeClock(clockid_t clock) {
  using namespace std::chrono;
  if (clock == CLOCK_REALTIME) return seconds(1700001000) + milliseconds(250);
  return seconds(999) + milliseconds(500);  // booted at 1700000000.75
}
// Fails for both clocks, so neither time family can be computed.
std::expected<std::chrono::nanoseconds, common::Error> failingClock(clockid_t) {
  return std::unexpected(common::ErrnoError(EINVAL));
}

// Times and IOCounters keep their defaults, the real readers, so CPU and network figures come from
// the files under HOST_PROC, as do meminfo and the mount table. A test that wants another source
// replaces that one pointer after this call.
MetricsSources fakeSources() {
  MetricsSources s;
  s.Space = fakeSpace;
  s.Avg = fakeAvg;
  s.Clock = fakeClock;
  return s;
}

// Compares the whole body as one string, so the order of families, of series within a family and
// of collectors is pinned along with the values. CPU modes come in alphabetical order, while
// interfaces and meminfo keys are not sorted: lo stands before eth0.
TEST(ScrapeMetrics, WritesEveryFamilyFromTheHostFiles) {
  common::testing::ScopedEnv env("HOST_PROC", (kData + "/host").c_str());
  Pipe out;
  const std::string body = ScrapeMetrics(fakeSources(), out.w);
  // The version is spliced in between two raw strings, so a new release does not change the
  // expectation. HugePages_Total shows the naming rule for a meminfo field without a kB unit: no
  // _bytes suffix, and the number as it stands.
  const std::string want =
      std::string(R"(# HELP hostpulse_build_info The hostpulse version serving, always 1.
# TYPE hostpulse_build_info gauge
hostpulse_build_info{version=")") +
      std::string(output::kVersion) + R"("} 1
# HELP node_cpu_seconds_total Seconds the CPUs spent in each mode, from the stat file.
# TYPE node_cpu_seconds_total counter
node_cpu_seconds_total{cpu="0",mode="idle"} 40
node_cpu_seconds_total{cpu="0",mode="iowait"} 0.25
node_cpu_seconds_total{cpu="0",mode="irq"} 0.02
node_cpu_seconds_total{cpu="0",mode="nice"} 0.05
node_cpu_seconds_total{cpu="0",mode="softirq"} 0.03
node_cpu_seconds_total{cpu="0",mode="steal"} 0.01
node_cpu_seconds_total{cpu="0",mode="system"} 0.75
node_cpu_seconds_total{cpu="0",mode="user"} 1.5
node_cpu_seconds_total{cpu="1",mode="idle"} 40
node_cpu_seconds_total{cpu="1",mode="iowait"} 0.25
node_cpu_seconds_total{cpu="1",mode="irq"} 0.03
node_cpu_seconds_total{cpu="1",mode="nice"} 0.05
node_cpu_seconds_total{cpu="1",mode="softirq"} 0.04
node_cpu_seconds_total{cpu="1",mode="steal"} 0.02
node_cpu_seconds_total{cpu="1",mode="system"} 0.75
node_cpu_seconds_total{cpu="1",mode="user"} 1.5
# HELP node_cpu_guest_seconds_total Seconds the CPUs spent running guests' virtual CPUs (also counted in user and nice).
# TYPE node_cpu_guest_seconds_total counter
node_cpu_guest_seconds_total{cpu="0",mode="nice"} 0
node_cpu_guest_seconds_total{cpu="0",mode="user"} 0.01
node_cpu_guest_seconds_total{cpu="1",mode="nice"} 0.01
node_cpu_guest_seconds_total{cpu="1",mode="user"} 0.01
# HELP node_memory_MemTotal_bytes Field MemTotal of meminfo, in bytes.
# TYPE node_memory_MemTotal_bytes gauge
node_memory_MemTotal_bytes 16710053888
# HELP node_memory_MemFree_bytes Field MemFree of meminfo, in bytes.
# TYPE node_memory_MemFree_bytes gauge
node_memory_MemFree_bytes 2048000000
# HELP node_memory_Active_anon_bytes Field Active(anon) of meminfo, in bytes.
# TYPE node_memory_Active_anon_bytes gauge
node_memory_Active_anon_bytes 126418944
# HELP node_memory_HugePages_Total Field HugePages_Total of meminfo.
# TYPE node_memory_HugePages_Total gauge
node_memory_HugePages_Total 4
# HELP node_memory_Hugepagesize_bytes Field Hugepagesize of meminfo, in bytes.
# TYPE node_memory_Hugepagesize_bytes gauge
node_memory_Hugepagesize_bytes 2097152
# HELP node_load1 1-minute load average.
# TYPE node_load1 gauge
node_load1 0.5
# HELP node_load5 5-minute load average.
# TYPE node_load5 gauge
node_load5 1.25
# HELP node_load15 15-minute load average.
# TYPE node_load15 gauge
node_load15 2
# HELP node_filesystem_size_bytes Size of the file system in bytes.
# TYPE node_filesystem_size_bytes gauge
node_filesystem_size_bytes{device="my root",fstype="overlay",mountpoint="/"} 4096000
# HELP node_filesystem_free_bytes Free space of the file system in bytes.
# TYPE node_filesystem_free_bytes gauge
node_filesystem_free_bytes{device="my root",fstype="overlay",mountpoint="/"} 1228800
# HELP node_filesystem_avail_bytes Space of the file system available to unprivileged users, in bytes.
# TYPE node_filesystem_avail_bytes gauge
node_filesystem_avail_bytes{device="my root",fstype="overlay",mountpoint="/"} 819200
# HELP node_filesystem_files Inodes of the file system.
# TYPE node_filesystem_files gauge
node_filesystem_files{device="my root",fstype="overlay",mountpoint="/"} 500
# HELP node_filesystem_files_free Free inodes of the file system.
# TYPE node_filesystem_files_free gauge
node_filesystem_files_free{device="my root",fstype="overlay",mountpoint="/"} 400
# HELP node_network_receive_bytes_total Bytes received by the interface.
# TYPE node_network_receive_bytes_total counter
node_network_receive_bytes_total{device="lo"} 1000
node_network_receive_bytes_total{device="eth0"} 5000
# HELP node_network_receive_packets_total Packets received by the interface.
# TYPE node_network_receive_packets_total counter
node_network_receive_packets_total{device="lo"} 10
node_network_receive_packets_total{device="eth0"} 50
# HELP node_network_receive_errs_total Receive errors of the interface.
# TYPE node_network_receive_errs_total counter
node_network_receive_errs_total{device="lo"} 0
node_network_receive_errs_total{device="eth0"} 1
# HELP node_network_receive_drop_total Received packets the interface dropped.
# TYPE node_network_receive_drop_total counter
node_network_receive_drop_total{device="lo"} 0
node_network_receive_drop_total{device="eth0"} 2
# HELP node_network_transmit_bytes_total Bytes sent by the interface.
# TYPE node_network_transmit_bytes_total counter
node_network_transmit_bytes_total{device="lo"} 1000
node_network_transmit_bytes_total{device="eth0"} 7000
# HELP node_network_transmit_packets_total Packets sent by the interface.
# TYPE node_network_transmit_packets_total counter
node_network_transmit_packets_total{device="lo"} 10
node_network_transmit_packets_total{device="eth0"} 70
# HELP node_network_transmit_errs_total Transmit errors of the interface.
# TYPE node_network_transmit_errs_total counter
node_network_transmit_errs_total{device="lo"} 0
node_network_transmit_errs_total{device="eth0"} 3
# HELP node_network_transmit_drop_total Packets to send the interface dropped.
# TYPE node_network_transmit_drop_total counter
node_network_transmit_drop_total{device="lo"} 0
node_network_transmit_drop_total{device="eth0"} 4
# HELP node_boot_time_seconds Time the machine booted, in seconds since the epoch.
# TYPE node_boot_time_seconds gauge
node_boot_time_seconds 1700000000
# HELP node_time_seconds System time in seconds since the epoch.
# TYPE node_time_seconds gauge
node_time_seconds 1700001000.25
# HELP hostpulse_scrape_collector_success Whether a collector of this scrape succeeded (1) or failed (0).
# TYPE hostpulse_scrape_collector_success gauge
hostpulse_scrape_collector_success{collector="cpu"} 1
hostpulse_scrape_collector_success{collector="meminfo"} 1
hostpulse_scrape_collector_success{collector="loadavg"} 1
hostpulse_scrape_collector_success{collector="filesystem"} 1
hostpulse_scrape_collector_success{collector="netdev"} 1
hostpulse_scrape_collector_success{collector="time"} 1
)";
  EXPECT_EQ(body, want);
  // A collector that fails prints a line, so an empty pipe means that every reader succeeded.
  EXPECT_EQ(out.Available(), "");
}

// A failed reader prints its line, loses its families and reports 0; the others carry on.
TEST(ScrapeMetrics, FailedReaderLeavesOutItsFamiliesOnly) {
  // Each case breaks one collector in one of two ways: by a directory whose file is bad or absent,
  // or by a source swapped for a failing one.
  const struct {
    const char* name;
    const char* dir;
    // A plain function pointer, which a lambda without captures converts to. It is null where the
    // directory alone causes the failure.
    void (*breakIt)(MetricsSources&);
    const char* collector;
    // Searched for as plain text, so a common start such as "node_memory_" covers a whole group of
    // families, and their HELP and TYPE lines too.
    const char* family;  // must be missing
    // A std::string, since some of the expected lines contain kData.
    std::string line;
  } cases[] = {
      {"stat without cpu lines", "no_cpu", nullptr, "cpu", "node_cpu_seconds_total",
       "get cpu times failed: no cpu lines in " + kData + "/no_cpu/stat\n"},
      {"meminfo value not a number", "bad_meminfo", nullptr, "meminfo", "node_memory_",
       "get virtual memory failed: parseUint: parsing \"12x\": invalid syntax\n"},
      {"meminfo missing", "host/net", nullptr, "meminfo", "node_memory_",
       "get virtual memory failed: open " + kData +
           "/host/net/meminfo: no such file or directory\n"},
      {"load failing", "host", [](MetricsSources& s) { s.Avg = failingAvg; }, "loadavg",
       "node_load1", "get load avg failed: bad address\n"},
      {"statfs failing", "host", [](MetricsSources& s) { s.Space = failingSpace; }, "filesystem",
       "node_filesystem_", "get dist usage failed: permission denied\n"},
      {"net/dev missing", "no_cpu", nullptr, "netdev", "node_network_",
       "get io counters failed: open " + kData + "/no_cpu/net/dev: no such file or directory\n"},
      {"clock failing", "host", [](MetricsSources& s) { s.Clock = failingClock; }, "time",
       "node_time_seconds", "get time failed: invalid argument\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    common::testing::ScopedEnv env("HOST_PROC", (kData + "/" + c.dir).c_str());
    // Made afresh in each round, so that a source broken for one case does not carry over into the
    // next.
    MetricsSources sources = fakeSources();
    if (c.breakIt != nullptr) c.breakIt(sources);
    Pipe out;
    const std::string body = ScrapeMetrics(sources, out.w);
    // Looks for the line instead of comparing all the output, because one directory can fail
    // several collectors: no_cpu lacks both cpu lines and net/dev, so each of its two cases also
    // sees the other's line.
    EXPECT_NE(out.Available().find(c.line), std::string::npos) << c.line;
    EXPECT_EQ(body.find(c.family), std::string::npos);
    EXPECT_NE(body.find("hostpulse_scrape_collector_success{collector=\"" +
                        std::string(c.collector) + "\"} 0\n"),
              std::string::npos);
    // The build info depends on no reader, so it must survive whichever one fails.
    EXPECT_NE(body.find("hostpulse_build_info{"), std::string::npos);
  }
}

// The node_memory_ series of a scrape, without their headers.
std::string memorySeries(const std::string& body) {
  std::string lines;
  std::size_t at = 0;
  // The leading newline ties the match to the start of a line, which passes over "# HELP
  // node_memory_..." and "# TYPE node_memory_...".
  while ((at = body.find("\nnode_memory_", at)) != std::string::npos) {
    // Steps from the newline to the first character of the series, which also makes the next
    // search start beyond this match; without it the loop would find the same line for ever.
    ++at;
    // The length runs up to and including the line's own newline, so the lines join without a
    // separator.
    lines += body.substr(at, body.find('\n', at) + 1 - at);
  }
  return lines;
}

// GET / and the scrape read meminfo alike: a line the memory reader refuses fails the scrape's
// meminfo with the same error, and a line it skips the scrape leaves out or writes.
TEST(ScrapeMetrics, MeminfoFailsAndSkipsAsTheMemoryReaderDoes) {
  // The expected texts show how a value is read: " kB" is taken out wherever it stands, then the
  // rest must be a number. "1 kB 2" becomes "1 2" and is refused, "1 kB2" becomes 12 and gives 12
  // * 1024 = 12288, and a bare "kB" has no space before it and stays. 18446744073709551616 is
  // 2^64, one more than 64 bits hold. "5 MB" fails under Buffers, a key the memory reader uses,
  // while "12 MB" under the unknown Odd is merely left out.
  const struct {
    const char* line;
    const char* error;   // nullptr: both succeed
    const char* series;  // the scrape's memory series when both succeed
  } cases[] = {
      {"Buffers: 5 MB", "parseUint: parsing \"5 MB\": invalid syntax", ""},
      {"Cached:", "parseUint: parsing \"\": invalid syntax", ""},
      {"SwapFree: kB", "parseUint: parsing \"kB\": invalid syntax", ""},
      {"Dirty: 1 kB 2", "parseUint: parsing \"1 2\": invalid syntax", ""},
      {"Slab: 18446744073709551616 kB",
       "parseUint: parsing \"18446744073709551616\": value out of range", ""},
      {"Dirty: 1 kB2", nullptr,
       "node_memory_MemTotal_bytes 102400\nnode_memory_Dirty_bytes 12288\n"
       "node_memory_MemFree_bytes 40960\n"},
      {"Odd: 12", nullptr,
       "node_memory_MemTotal_bytes 102400\nnode_memory_Odd 12\nnode_memory_MemFree_bytes 40960\n"},
      {"Odd: 12 MB", nullptr,
       "node_memory_MemTotal_bytes 102400\nnode_memory_MemFree_bytes 40960\n"},
      {"Mem:Total: 5 kB", nullptr,
       "node_memory_MemTotal_bytes 102400\nnode_memory_MemFree_bytes 40960\n"},
      {"MemTotal 5 kB", nullptr,
       "node_memory_MemTotal_bytes 102400\nnode_memory_MemFree_bytes 40960\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    common::testing::ScratchDir dir;
    // The line under test sits between two good ones, so MemFree in the result shows that reading
    // went on after a skipped line. The good lines give 100 * 1024 = 102400 and 40 * 1024 = 40960.
    dir.Write("meminfo", "MemTotal: 100 kB\n" + std::string(c.line) + "\nMemFree: 40 kB\n");
    common::testing::ScopedEnv env("HOST_PROC", dir.Path().c_str());
    // Called under the same HOST_PROC as the scrape, so both parse the same file and their errors
    // can be compared word for word.
    const auto vm = mem::VirtualMemory();
    Pipe out;
    const std::string body = ScrapeMetrics(fakeSources(), out.w);
    const std::string lines = out.Available();
    EXPECT_EQ(memorySeries(body), c.series);
    if (c.error != nullptr) {
      // Has to stop the test here: calling error() on an expected that holds a value is undefined
      // behaviour. The ASSERT_TRUE in the other branch guards the use of *vm likewise.
      ASSERT_FALSE(vm.has_value());
      EXPECT_EQ(vm.error().message, c.error);
      EXPECT_NE(lines.find("get virtual memory failed: " + std::string(c.error) + "\n"),
                std::string::npos)
          << lines;
      EXPECT_NE(body.find("hostpulse_scrape_collector_success{collector=\"meminfo\"} 0\n"),
                std::string::npos);
    } else {
      ASSERT_TRUE(vm.has_value()) << vm.error().message;
      // Still 100 kB in the "MemTotal 5 kB" case too: a line without a colon does not replace the
      // value read before it.
      EXPECT_EQ(vm->Total, 100u * 1024);
      // Only meminfo's line is ruled out, not all output, because the scratch directory has no
      // stat or net/dev and those collectors print lines of their own.
      EXPECT_EQ(lines.find("get virtual memory failed:"), std::string::npos) << lines;
    }
  }
}

// A FIFO in place of meminfo or the mount table must neither hang a scrape nor feed it without end.
TEST(ScrapeMetrics, FifoOrDeviceInPlaceOfAFileFailsAtOnce) {
  for (const auto& odd : common::testing::kOddFiles) {
    SCOPED_TRACE(odd.name);
    common::testing::ScratchDir dir;
    // Starts from a full copy of the good host files, so that the two replaced below are the only
    // odd ones.
    std::filesystem::copy(kData + "/host", dir.Path(), std::filesystem::copy_options::recursive);
    ASSERT_TRUE(common::testing::MakeOddFile(odd, dir / "meminfo"));
    ASSERT_TRUE(common::testing::MakeOddFile(odd, dir / "self/mountinfo"));
    common::testing::ScopedEnv env("HOST_PROC", dir.Path().c_str());
    Pipe out;
    const std::string body = ScrapeMetrics(fakeSources(), out.w);
    EXPECT_NE(out.Available().find("get virtual memory failed: read " + (dir / "meminfo") + ": " +
                                   odd.why + "\n"),
              std::string::npos);
    EXPECT_NE(body.find("hostpulse_scrape_collector_success{collector=\"meminfo\"} 0\n"),
              std::string::npos);
    // The sizes come from the Space source and not from the mount table, so an unreadable table
    // costs only the device and fstype labels, which turn empty. The family itself stays.
    EXPECT_NE(body.find("node_filesystem_size_bytes{device=\"\",fstype=\"\",mountpoint=\"/\"}"),
              std::string::npos);
  }
}

// The CPU reader's remembered times belong to /: a scrape between two of its calls must not move
// them, or the second call would measure from the scrape instead of from the first call.
TEST(ScrapeMetrics, LeavesTheBusyPercentageAlone) {
  std::vector<double> busy;
  {
    // Lasts for this block only; the next block sets its own directory, as if time had passed
    // between the two readings.
    common::testing::ScopedEnv env("HOST_PROC", (kData + "/before").c_str());
    // Whatever it compares with, it remembers this reading.
    std::ignore = cpu::Percent(std::chrono::nanoseconds(0), false);
  }
  {
    common::testing::ScopedEnv env("HOST_PROC", (kData + "/after").c_str());
    Pipe out;
    // This scrape reads the same stat file as the Percent call below. Had it stored those times,
    // that call would compare "after" with itself and could not see the change since "before".
    EXPECT_NE(ScrapeMetrics(fakeSources(), out.w).find("node_cpu_seconds_total{cpu=\"0\""),
              std::string::npos);
    // An interval of 0 measures against the remembered reading instead of waiting, and false asks
    // for one figure over all CPUs, hence the single element checked below.
    const auto percent = cpu::Percent(std::chrono::nanoseconds(0), false);
    ASSERT_TRUE(percent.has_value());
    busy = *percent;
  }
  ASSERT_EQ(busy.size(), 1u);
  EXPECT_DOUBLE_EQ(busy[0], 50.0);
}

// Whatever odd names and repeats the files hold, every series appears once and every name and
// label value stays within the format.
TEST(ScrapeMetrics, OddFilesGiveOneSeriesEachAndEscapedNames) {
  common::testing::ScopedEnv env("HOST_PROC", (kData + "/odd").c_str());
  Pipe out;
  const std::string body = ScrapeMetrics(fakeSources(), out.w);
  // Counts the places where the text occurs. Moving on by one character after each hit guarantees
  // progress, and npos ends the loop.
  const auto count = [&](std::string_view what) {
    std::size_t n = 0;
    for (auto at = body.find(what); at != std::string::npos; at = body.find(what, at + 1)) ++n;
    return n;
  };
  // The checks come in pairs: the first, with value and newline, pins which reading is kept, and
  // the second, without a value, shows that no other line has the same labels. Either alone would
  // let through a repeat with a different number.
  EXPECT_EQ(count("node_cpu_seconds_total{cpu=\"0\",mode=\"idle\"} 0.01\n"), 1u);
  EXPECT_EQ(count("node_cpu_seconds_total{cpu=\"0\",mode=\"idle\"}"), 1u);
  EXPECT_EQ(count("node_network_receive_bytes_total{device=\"lo\"} 1\n"), 1u);
  EXPECT_EQ(count("node_network_receive_bytes_total{device=\"lo\"}"), 1u);
  // The interface is called we"ird\if. In a label value both the quote and the backslash get a
  // backslash in front.
  EXPECT_EQ(count("node_network_receive_bytes_total{device=\"we\\\"ird\\\\if\"} 3\n"), 1u);
  // The key Back\slash is treated in two ways: in the metric name the backslash becomes "_", and
  // in the HELP text, which quotes the key itself, it is doubled.
  EXPECT_EQ(
      count("# HELP node_memory_Back_slash_bytes Field Back\\\\slash of meminfo, in bytes.\n"), 1u);
  EXPECT_EQ(count("node_memory_MemTotal_bytes 10240\n"), 1u);
  // A family may have only one TYPE line in the exposition format, so a repeated key must not
  // bring a second header either.
  EXPECT_EQ(count("# TYPE node_memory_MemTotal_bytes gauge\n"), 1u);
  // Repeated and odd entries are not failures, so nothing is printed for them.
  EXPECT_EQ(out.Available(), "");
}

// A scrape keeps each meminfo family's header from the one before; a file whose keys change
// must still be written as it now stands.
TEST(ScrapeMetrics, MeminfoFollowsChangedKeys) {
  common::testing::ScratchDir dir;
  const auto write = [&](const char* text) { dir.Write("meminfo", text); };
  const auto memory = memorySeries;
  common::testing::ScopedEnv env("HOST_PROC", dir.Path().c_str());
  Pipe out;
  // This first scrape gives the thread headers to keep; the later ones run on the same thread and
  // so meet them.
  write("MemTotal: 10 kB\nMemFree: 4 kB\nHugePages_Total: 2\n");
  EXPECT_EQ(memory(ScrapeMetrics(fakeSources(), out.w)),
            "node_memory_MemTotal_bytes 10240\nnode_memory_MemFree_bytes 4096\n"
            "node_memory_HugePages_Total 2\n");
  // Changes the file in two ways that kept headers could get wrong: MemAvailable pushes the keys
  // after it down by one, and HugePages_Total gains a unit, which renames its family to
  // ..._Total_bytes and makes its value 3 * 1024 = 3072.
  write("MemTotal: 11 kB\nMemAvailable: 5 kB\nMemFree: 4 kB\nHugePages_Total: 3 kB\n");
  const std::string body = ScrapeMetrics(fakeSources(), out.w);
  EXPECT_EQ(memory(body),
            "node_memory_MemTotal_bytes 11264\nnode_memory_MemAvailable_bytes 5120\n"
            "node_memory_MemFree_bytes 4096\nnode_memory_HugePages_Total_bytes 3072\n");
  EXPECT_NE(body.find("# TYPE node_memory_MemAvailable_bytes gauge\n"), std::string::npos);
  // The bad value comes last, after lines that parse. The empty result below shows that a failure
  // drops the whole group, not just the lines from there on.
  write("MemTotal: 12 kB\nMemTotal: 13 kB\nMemFree: x kB\n");
  const std::string failed = ScrapeMetrics(fakeSources(), out.w);
  EXPECT_EQ(memory(failed), "");
  EXPECT_NE(failed.find("collector=\"meminfo\"} 0\n"), std::string::npos);
  // Of two lines with the same key the first counts: 12 * 1024 = 12288, not 13312. It also shows
  // that the failed scrape before left nothing behind that spoils this one.
  write("MemTotal: 12 kB\nMemTotal: 13 kB\n");
  EXPECT_EQ(memory(ScrapeMetrics(fakeSources(), out.w)), "node_memory_MemTotal_bytes 12288\n");
  const std::string lines = out.Available();  // cpu and netdev fail throughout: no such files here
  EXPECT_NE(lines.find("get virtual memory failed: parseUint: parsing \"x\": invalid syntax\n"),
            std::string::npos);
  // The first and the last occurrence are the same one, so exactly one of the four scrapes failed
  // on meminfo; the check above has already shown that there is one.
  EXPECT_EQ(lines.find("get virtual memory failed:"), lines.rfind("get virtual memory failed:"));
}

// Worker threads scrape at once; the one piece of shared state, the root mount kept between
// scrapes, must hand every one of them the same labels.
TEST(ScrapeMetrics, ConcurrentScrapesAgree) {
  common::testing::ScopedEnv env("HOST_PROC", (kData + "/host").c_str());
  Pipe out;
  // The fake clocks stand still and the files do not change, so every later scrape must equal this
  // one byte for byte. With the real clocks the time would differ each round.
  const std::string want = ScrapeMetrics(fakeSources(), out.w);
  // Atomic because all the threads may add to it. They only count here, and the check is made once
  // after the join.
  std::atomic<int> differing{0};
  std::vector<std::thread> threads;
  threads.reserve(4);
  for (int t = 0; t < 4; ++t) {
    // Captures by reference, which holds because the threads are joined before out, want and
    // differing go out of scope.
    threads.emplace_back([&] {
      for (int i = 0; i < 50; ++i) {
        if (ScrapeMetrics(fakeSources(), out.w) != want) ++differing;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(differing.load(), 0);
  // Without this, bodies that all had empty labels would agree as well and the test would prove
  // nothing about the root mount.
  EXPECT_NE(want.find("device=\"my root\""), std::string::npos);
}

// CPU seconds are spelled without the general double formatting where they are whole ticks;
// every value must still read back as exactly the double the reader gave.
TEST(ScrapeMetrics, CpuSecondsReadBackExactly) {
  // Static, so that the lambda below can use it without a capture and still convert to the Times
  // function pointer. The values include hundredths that binary cannot hold: 0.29 * 100 comes to
  // just under 29, so cutting it off would print 0.28. 1.0 / 3.0 and 12.345 are not whole
  // hundredths, and 1e300 is far beyond what a 64-bit count of them could hold.
  static const double kValues[] = {0,         0.01,         0.07,    0.1,       0.29,
                                   1.5,       100,          1000000, 4200000.5, 123456789.99,
                                   1.0 / 3.0, 0x1p40 + 0.5, 1e300,   12.345};
  MetricsSources sources = fakeSources();
  sources.Times = [](bool) -> std::expected<std::vector<cpu::TimesStat>, common::Error> {
    std::vector<cpu::TimesStat> out;
    for (const double v : kValues) {
      cpu::TimesStat t;
      // Each value gets a CPU of its own, numbered by its index; the scrape writes "cpu3" as the
      // label cpu="3", which is how the loop below finds it again.
      t.CPU = "cpu" + std::to_string(out.size());
      t.Idle = v;
      out.push_back(t);
    }
    return out;
  };
  common::testing::ScopedEnv env("HOST_PROC", (kData + "/host").c_str());
  Pipe out;
  const std::string body = ScrapeMetrics(sources, out.w);
  for (std::size_t i = 0; i < std::size(kValues); ++i) {
    SCOPED_TRACE(i);
    const std::string series =
        "node_cpu_seconds_total{cpu=\"" + std::to_string(i) + "\",mode=\"idle\"} ";
    const auto at = body.find(series);
    // Stops here if the series is absent, since the arithmetic on npos below would pick out
    // unrelated text.
    ASSERT_NE(at, std::string::npos);
    // Takes what lies between the space after the labels and the end of the line: for index 1 that
    // is "0.01".
    const std::string text =
        body.substr(at + series.size(), body.find('\n', at) - at - series.size());
    // Compared with plain equality, not within a tolerance: a spelling that reads back as a
    // neighbouring double is already wrong.
    EXPECT_EQ(std::strtod(text.c_str(), nullptr), kValues[i]) << text;
  }
  // Reading back would also accept "1e+06" or extra zeros, so these three pin the spelling itself
  // for a small, a whole and a large value.
  EXPECT_NE(body.find("{cpu=\"1\",mode=\"idle\"} 0.01\n"), std::string::npos);
  EXPECT_NE(body.find("{cpu=\"7\",mode=\"idle\"} 1000000\n"), std::string::npos);
  EXPECT_NE(body.find("{cpu=\"9\",mode=\"idle\"} 123456789.99\n"), std::string::npos);
}

// The handler takes no sources, so load, disk space and clocks are the real ones of the machine
// running the test. Only what does not depend on them is compared: the status, the content type,
// the first line and the meminfo read through HOST_PROC.
TEST(ScrapeHandler, AnswersAScrapeInTheExpositionFormat) {
  common::testing::ScopedEnv env("HOST_PROC", (kData + "/host").c_str());
  Pipe out;
  const http::Handler handler = ScrapeHandler(out.w);
  http::RequestHead head;
  // The blank line at the end completes the header, so a single put is enough to parse it.
  const std::string_view request = "GET /metrics HTTP/1.1\r\nHost: h\r\n\r\n";
  boost::beast::error_code ec;
  head.put(boost::asio::buffer(request.data(), request.size()), ec);
  ASSERT_FALSE(ec) << ec.message();
  const http::Reply reply = handler(http::Request{head, "/metrics", ""});
  EXPECT_EQ(reply.status, boost::beast::http::status::ok);
  EXPECT_EQ(reply.content_type, "text/plain; version=0.0.4; charset=utf-8");
  EXPECT_TRUE(reply.body.starts_with("# HELP hostpulse_build_info ")) << reply.body;
  // The newlines on both sides pin a complete series line: the first keeps HELP and TYPE lines
  // from matching, the last keeps a longer number from doing so.
  EXPECT_NE(reply.body.find("\nnode_memory_MemTotal_bytes 16710053888\n"), std::string::npos);
  EXPECT_EQ(out.Available(), "");
}

// The two brackets are treated differently: "(" becomes "_" like other characters a name cannot
// hold, while ")" is dropped. "a(b)c" shows that this holds in the middle of a key as well, giving
// "a_bc" and not "a_b_c".
TEST(MeminfoMetricKey, FollowsNodeExporterNames) {
  const struct {
    const char* key;
    const char* want;
  } cases[] = {
      {"MemTotal", "MemTotal"},
      {"Active(anon)", "Active_anon"},
      {"Inactive(file)", "Inactive_file"},
      {"Committed_AS", "Committed_AS"},
      {"HugePages_Total", "HugePages_Total"},
      {"Odd key-1", "Odd_key_1"},
      {"a(b)c", "a_bc"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key);
    EXPECT_EQ(MeminfoMetricKey(c.key), c.want);
  }
}

}  // namespace
}  // namespace app::metrics
