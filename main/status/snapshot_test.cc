#include "main/status/snapshot.h"

#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <semaphore>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "internal/common/testing/pipe.h"
#include "main/http/fault.h"

namespace app::status {
namespace {

using std::chrono::nanoseconds;
using std::chrono::seconds;
using Clock = std::chrono::steady_clock;
using common::testing::Pipe;
constexpr std::uint64_t kMiB = std::uint64_t{1} << 20;

// State the fake readers below read and record; function pointers cannot capture.
struct World {
  std::vector<std::string> calls;
  std::string failing;  // the one reader that fails, "all", or empty
  bool cpu_empty = false;
  bool cpu_throws = false;
  Clock::time_point now{seconds(1000)};
  std::uint64_t sent = 0;
  std::uint64_t recv = 0;
};
World world;

bool fails(const char* name) {
  return world.failing == "all" || world.failing == name;
}

common::Error broken(const char* name) {
  return {common::ErrorKind::kSystem, std::string(name) + " broke"};
}

Readers fakeReaders() {
  world = World{};
  Readers r;
  r.Now = [] {
    world.calls.emplace_back("Now");
    return world.now;
  };
  r.Percent = [](nanoseconds interval,
                 bool percpu) -> std::expected<std::vector<double>, common::Error> {
    world.calls.push_back("Percent " + std::to_string(interval.count()) +
                          (percpu ? " true" : " false"));
    if (world.cpu_throws) throw std::runtime_error("stat went away");
    if (world.cpu_empty) return std::vector<double>{};
    if (fails("cpu")) return std::unexpected(broken("cpu"));
    return std::vector<double>{37.5, 99};
  };
  r.Uptime = []() -> std::expected<std::uint64_t, common::Error> {
    world.calls.emplace_back("Uptime");
    if (fails("uptime")) return std::unexpected(broken("uptime"));
    return 86400;
  };
  r.VirtualMemory = []() -> std::expected<mem::VirtualMemoryStat, common::Error> {
    world.calls.emplace_back("VirtualMemory");
    if (fails("mem")) return std::unexpected(broken("mem"));
    mem::VirtualMemoryStat vm;
    vm.Total = kMiB * 16 * 1024;
    vm.Used = kMiB * 5 * 1024 + 17;
    vm.Free = 1;  // members the snapshot does not take must not leak into it
    return vm;
  };
  r.SwapMemory = []() -> std::expected<mem::SwapMemoryStat, common::Error> {
    world.calls.emplace_back("SwapMemory");
    if (fails("swap")) return std::unexpected(broken("swap"));
    mem::SwapMemoryStat swap;
    swap.Total = 2048 * kMiB;
    swap.Used = 3;
    return swap;
  };
  r.Usage = [](std::string_view path) -> std::expected<disk::UsageStat, common::Error> {
    world.calls.push_back("Usage " + std::string(path));
    if (fails("disk")) return std::unexpected(broken("disk"));
    disk::UsageStat usage;
    usage.Total = 700 * kMiB;
    usage.Used = kMiB - 1;  // less than one mebibyte in use
    return usage;
  };
  r.Avg = []() -> std::expected<load::AvgStat, common::Error> {
    world.calls.emplace_back("Avg");
    if (fails("load")) return std::unexpected(broken("load"));
    return load::AvgStat{0.52, 1.25, 3};
  };
  r.IOCounters = [](bool pernic) -> common::Partial<std::vector<net::IOCountersStat>> {
    world.calls.push_back(std::string("IOCounters") + (pernic ? " true" : " false"));
    net::IOCountersStat all;
    all.Name = "all";
    all.BytesSent = world.sent;
    all.BytesRecv = world.recv;
    // A failing reader may still hand back records; they must be ignored.
    if (fails("net")) return {{all}, broken("net")};
    return {{all}, std::nullopt};
  };
  return r;
}

std::string marshal(const Status& s) {
  auto doc = MarshalStatus(s);
  EXPECT_TRUE(doc.has_value());
  return doc.value_or("");
}

TEST(GetStatus, CallsReadersInOrderWithTheirArguments) {
  const Readers r = fakeReaders();
  Pipe sink(Pipe::Mode::kWrites);
  (void)GetStatus(nullptr, r, sink.w);
  // The clock is read around the network counters, which the rates are computed from.
  const std::vector<std::string> want = {"Percent 0 false", "Uptime", "VirtualMemory",
                                         "SwapMemory",      "Usage /", "Avg",
                                         "Now",             "IOCounters false", "Now"};
  EXPECT_EQ(world.calls, want);
  EXPECT_TRUE(sink.Writes().empty());
}

TEST(GetStatus, CopiesWhatTheReadersReturn) {
  const Readers r = fakeReaders();
  world.sent = 700 * kMiB;
  world.recv = 700 * kMiB - 1;
  Pipe sink(Pipe::Mode::kWrites);
  const auto s = GetStatus(nullptr, r, sink.w);
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(s->T, world.now);
  EXPECT_EQ(marshal(*s),
            R"({"cpu":37.5,"mem":{"current":5368709137,"total":17179869184},)"
            R"("swap":{"current":3,"total":2147483648},"disk":{"current":0,"total":700},)"
            R"("uptime":86400,"loads":[0.52,1.25,3],"tcpCount":0,"udpCount":0,)"
            R"("netIO":{"up":0,"down":0},)"
            R"("netTraffic":{"sent":734003200,"recv":734003199,"sentM":700,"recvM":699}})");
}

TEST(GetStatus, EveryReaderFailingGivesZeroDocumentAndSevenLines) {
  const Readers r = fakeReaders();
  world.failing = "all";
  world.sent = 5000;
  Status last;
  last.T = world.now - seconds(1);
  last.NetTraffic.Sent = 1000;
  Pipe sink(Pipe::Mode::kWrites);
  const auto s = GetStatus(std::make_shared<const Status>(last), r, sink.w);
  const std::vector<std::string> want = {
      "get cpu percent failed: cpu broke\n",    "get uptime failed: uptime broke\n",
      "get virtual memory failed: mem broke\n", "get swap memory failed: swap broke\n",
      "get dist usage failed: disk broke\n",    "get load avg failed: load broke\n",
      "get io counters failed: net broke\n"};
  EXPECT_EQ(sink.Writes(), want);
  EXPECT_EQ(world.calls.size(), 9u);  // a failure never skips a later reader
  EXPECT_EQ(marshal(*s),
            R"({"cpu":0,"mem":{"current":0,"total":0},"swap":{"current":0,"total":0},)"
            R"("disk":{"current":0,"total":0},"uptime":0,"loads":null,"tcpCount":0,"udpCount":0,)"
            R"("netIO":{"up":0,"down":0},"netTraffic":{"sent":0,"recv":0,"sentM":0,"recvM":0}})");
}

TEST(GetStatus, OneFailingReaderCostsOnlyItsMembers) {
  const struct {
    const char* failing;
    const char* line;
    void (*clear)(Status&);
  } cases[] = {
      {"cpu", "get cpu percent failed: cpu broke\n", [](Status& s) { s.Cpu = 0; }},
      {"uptime", "get uptime failed: uptime broke\n", [](Status& s) { s.Uptime = 0; }},
      {"mem", "get virtual memory failed: mem broke\n", [](Status& s) { s.Mem = {}; }},
      {"swap", "get swap memory failed: swap broke\n", [](Status& s) { s.Swap = {}; }},
      {"disk", "get dist usage failed: disk broke\n", [](Status& s) { s.Disk = {}; }},
      {"load", "get load avg failed: load broke\n", [](Status& s) { s.Loads.reset(); }},
      {"net", "get io counters failed: net broke\n",
       [](Status& s) {
         s.NetTraffic = {};
         s.NetIO = {};
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.failing);
    const Readers r = fakeReaders();
    world.sent = 3000;
    world.recv = 5000;
    Status last;
    last.T = world.now - seconds(1);
    last.NetRead = true;
    const auto prev = std::make_shared<const Status>(last);
    Pipe sink(Pipe::Mode::kWrites);
    Status want = *GetStatus(prev, r, sink.w);
    ASSERT_TRUE(sink.Writes().empty());
    c.clear(want);

    world.failing = c.failing;
    const auto got = GetStatus(prev, r, sink.w);
    EXPECT_EQ(sink.Writes(), std::vector<std::string>{c.line});
    EXPECT_EQ(marshal(*got), marshal(want));
  }
}

TEST(GetStatus, RatesAgainstThePreviousSnapshot) {
  const Readers r = fakeReaders();
  Pipe sink(Pipe::Mode::kWrites);
  world.sent = 300;
  world.recv = 995;
  EXPECT_EQ(GetStatus(nullptr, r, sink.w)->NetIO.Up,
            0u);  // nothing to compare with

  Status last;
  last.T = world.now - seconds(10);
  last.NetTraffic.Sent = 100;
  last.NetTraffic.Recv = 1000;  // went down by 5: an interface gone, say
  last.NetRead = true;
  const auto s = GetStatus(std::make_shared<const Status>(last), r, sink.w);
  EXPECT_EQ(s->NetIO.Up, 20u);
  EXPECT_EQ(s->NetIO.Down, 0u);
  EXPECT_TRUE(s->NetRead);

  // A previous snapshot without a network reading has nothing to compare with.
  last.NetRead = false;
  const auto after_failure = GetStatus(std::make_shared<const Status>(last), r, sink.w);
  EXPECT_EQ(after_failure->NetIO.Up, 0u);
  EXPECT_EQ(after_failure->NetIO.Down, 0u);
}

TEST(GetStatus, EmptyCpuListFaultsBeforeTheOtherReaders) {
  const Readers r = fakeReaders();
  Readers with_reason = r;
  with_reason.Times = [](bool percpu) -> std::expected<std::vector<cpu::TimesStat>, common::Error> {
    world.calls.push_back(std::string("Times") + (percpu ? " true" : " false"));
    return std::unexpected(
        common::Error{common::ErrorKind::kOpen, "no CPU reading from /x/stat: gone"});
  };
  world.cpu_empty = true;
  Pipe sink(Pipe::Mode::kWrites);
  try {
    (void)GetStatus(nullptr, with_reason, sink.w);
    ADD_FAILURE() << "no fault";
  } catch (const http::Fault& f) {
    EXPECT_STREQ(f.what(), "no CPU reading from /x/stat: gone");
  }
  EXPECT_EQ(world.calls, (std::vector<std::string>{"Percent 0 false", "Times false"}));
  EXPECT_TRUE(sink.Writes().empty());
}

TEST(NetRate, TruncatesSaturatesAndNeverWraps) {
  constexpr std::uint64_t kTop = std::uint64_t{1} << 63;
  constexpr std::uint64_t kMax = ~std::uint64_t{0};
  const struct {
    const char* name;
    std::uint64_t current;
    std::uint64_t previous;
    nanoseconds elapsed;
    std::uint64_t want;
  } cases[] = {
      {"rise of 200 over 2 s", 300, 100, seconds(2), 100},
      {"no change", 42, 42, seconds(1), 0},
      {"fraction dropped", 110, 100, seconds(3), 3},
      {"below one per second", 101, 100, seconds(3), 0},
      {"seconds as a double: 1 / 1e-9 falls short of 1e9", 1, 0, nanoseconds(1), 999999999},
      {"down by 5 over 10 s", 995, 1000, seconds(10), 0},
      {"down by 5 over half a second", 995, 1000, nanoseconds(500000000), 0},
      {"down from the top to 0", 0, kMax, seconds(1), 0},
      {"full range over 1 s", kMax, 0, seconds(1), kTop},
      {"largest double below 2^64", kMax - 2047, 0, seconds(1), 18446744073709549568u},
      {"zero elapsed", 300, 100, nanoseconds(0), 0},
      {"negative elapsed", 300, 100, nanoseconds(-5), 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(NetRate(c.current, c.previous, c.elapsed), c.want);
  }
}

TEST(SnapshotExchange, FaultKeepsThePreviousSnapshot) {
  const struct {
    const char* name;
    bool cpu_empty;
    bool cpu_throws;
  } cases[] = {{"empty cpu list", true, false}, {"throwing reader", false, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Pipe sink(Pipe::Mode::kWrites);
    SnapshotExchange exchange(fakeReaders(), sink.w);
    world.sent = 100;
    const auto first = exchange.Next();
    EXPECT_EQ(first->NetIO.Up,
              0u);  // the first snapshot has nothing to compare with

    world.now += seconds(1);
    world.sent = 5000;
    world.cpu_empty = c.cpu_empty;
    world.cpu_throws = c.cpu_throws;
    EXPECT_ANY_THROW((void)exchange.Next());

    world.now += seconds(1);
    world.sent = 300;
    world.cpu_empty = world.cpu_throws = false;
    EXPECT_EQ(exchange.Next()->NetIO.Up,
              100u);  // against the first: 200 bytes over 2 s
  }
}

TEST(SnapshotExchange, SnapshotWithFailedReadersStillBecomesThePrevious) {
  Pipe sink(Pipe::Mode::kWrites);
  SnapshotExchange exchange(fakeReaders(), sink.w);
  world.sent = 1000;
  (void)exchange.Next();

  world.now += seconds(1);
  world.failing = "net";
  const auto failed = exchange.Next();
  EXPECT_EQ(failed->NetTraffic.Sent, 0u);
  EXPECT_EQ(sink.Writes().size(), 1u);

  world.now += seconds(2);
  world.failing.clear();
  world.sent = 1200;
  // Not the whole total over 2 s: the failed snapshot had no reading to compare with.
  EXPECT_EQ(exchange.Next()->NetIO.Up, 0u);
  world.now += seconds(2);
  world.sent = 1400;
  EXPECT_EQ(exchange.Next()->NetIO.Up, 100u);
}

// Overlapping snapshots on a fake clock, with counters that rise by a fixed amount for every
// second of it. Each snapshot runs on a thread of its own and halts before each of its three
// steps: the clock ahead of the counters, the counters, the clock after them (after which it
// stores itself as the previous snapshot and ends). The test moves one snapshot one step at a
// time, and the clock one second whenever a snapshot starts, so a snapshot that another one
// overtakes mid-reading sees time pass while it reads.
namespace overlap {

constexpr int kSnapshots = 2;
constexpr std::uint64_t kUp = 1000;  // bytes per fake second
constexpr std::uint64_t kDown = 3000;

std::atomic<std::int64_t> now_s{0};
std::binary_semaphore go[kSnapshots + 2]{std::binary_semaphore{0}, std::binary_semaphore{0},
                                         std::binary_semaphore{0}, std::binary_semaphore{0}};
std::binary_semaphore halted[kSnapshots + 2]{std::binary_semaphore{0}, std::binary_semaphore{0},
                                             std::binary_semaphore{0}, std::binary_semaphore{0}};
thread_local int self = 0;

void halt() {
  halted[self].release();
  go[self].acquire();
}

Readers readers() {
  Readers r;
  r.Percent = [](nanoseconds, bool) -> std::expected<std::vector<double>, common::Error> {
    return std::vector<double>{1};
  };
  r.Uptime = []() -> std::expected<std::uint64_t, common::Error> { return 1; };
  r.VirtualMemory = []() -> std::expected<mem::VirtualMemoryStat, common::Error> {
    return mem::VirtualMemoryStat{};
  };
  r.SwapMemory = []() -> std::expected<mem::SwapMemoryStat, common::Error> {
    return mem::SwapMemoryStat{};
  };
  r.Usage = [](std::string_view) -> std::expected<disk::UsageStat, common::Error> {
    return disk::UsageStat{};
  };
  r.Avg = []() -> std::expected<load::AvgStat, common::Error> { return load::AvgStat{}; };
  r.Now = [] {
    halt();
    return Clock::time_point(seconds(now_s.load()));
  };
  r.IOCounters = [](bool) -> common::Partial<std::vector<net::IOCountersStat>> {
    halt();
    net::IOCountersStat all;
    const auto t = static_cast<std::uint64_t>(now_s.load());
    all.BytesSent = kUp * t;
    all.BytesRecv = kDown * t;
    return {{all}, std::nullopt};
  };
  return r;
}

// One snapshot as the test drives it.
struct Snapshot {
  std::thread thread;
  std::shared_ptr<const Status> result;
  int steps = 0;               // taken so far, of 4: start, clock, counters, clock and store
  std::int64_t read_from = 0;  // the clock at its first and last reading step
  std::int64_t read_to = 0;
  int prev = -1;  // the snapshot it was measured against, by the order of stores
};

// Takes snapshot `id`'s next step. `stored` is the snapshot stored last so far.
void step(SnapshotExchange& exchange, std::vector<Snapshot>& runs, int id, int& stored) {
  Snapshot& run = runs[static_cast<std::size_t>(id)];
  switch (run.steps++) {
    case 0:
      run.prev = stored;
      run.thread = std::thread([&exchange, &run, id] {
        self = id;
        run.result = exchange.Next();
      });
      halted[id].acquire();
      now_s += 1;
      return;
    case 1:
      run.read_from = now_s.load();
      break;
    case 2:
      break;
    case 3:
      run.read_to = now_s.load();
      go[id].release();
      run.thread.join();
      stored = id;
      return;
    default:
      ADD_FAILURE() << "snapshot " << id << " has no fifth step";
      return;
  }
  go[id].release();
  halted[id].acquire();
}

}  // namespace overlap

TEST(SnapshotExchange, OverlappingSnapshotsPairTimeWithCounters) {
  using namespace overlap;
  // Snapshot 0 goes first on its own and snapshot 3 last; 1 and 2 overlap in every order of
  // their steps.
  int orders = 0;
  for (unsigned mask = 0; mask < (1u << 8); ++mask) {
    if (__builtin_popcount(mask) != 4) continue;
    ++orders;
    std::vector<int> order = {0, 0, 0, 0};
    for (int bit = 0; bit < 8; ++bit) order.push_back((mask >> bit) & 1 ? 2 : 1);
    order.insert(order.end(), {3, 3, 3, 3});
    SCOPED_TRACE(::testing::Message() << "steps of snapshots 1 and 2: " << mask);

    now_s = 0;
    SnapshotExchange exchange(readers(), -1);
    std::vector<Snapshot> runs(kSnapshots + 2);
    int stored = -1;
    for (const int id : order) step(exchange, runs, id, stored);

    for (int id = 1; id < kSnapshots + 2; ++id) {
      SCOPED_TRACE(id);
      const Snapshot& run = runs[static_cast<std::size_t>(id)];
      ASSERT_GE(run.prev, 0);
      const Snapshot& prev = runs[static_cast<std::size_t>(run.prev)];
      const auto& io = run.result->NetIO;
      // Never more than the counters moved, whoever overtook whom.
      EXPECT_LE(io.Up, kUp);
      EXPECT_LE(io.Down, kDown);
      EXPECT_GT(io.Up, 0u);
      // Between two readings that nothing held up, exactly what they moved.
      if (run.read_from == run.read_to && prev.read_from == prev.read_to) {
        EXPECT_EQ(io.Up, kUp);
        EXPECT_EQ(io.Down, kDown);
      }
    }
  }
  EXPECT_EQ(orders, 70);
}

}  // namespace
}  // namespace app::status
