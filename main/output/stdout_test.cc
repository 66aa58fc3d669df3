#include "main/output/stdout.h"

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "internal/common/testing/pipe.h"
#include "main/output/logger.h"
#include "main/output/testing/fixed_clock.h"

namespace app::output {
namespace {

using namespace std::chrono;
using namespace std::chrono_literals;
using common::testing::Lines;
using common::testing::Pipe;

using testing::kBase;
// The clock of the logger records below.
constexpr auto fixedTime = testing::FixedTime;

// Reads `fd` until end of file on another thread.
std::future<std::string> readAll(int fd) {
  return std::async(std::launch::async, [fd] {
    std::string all;
    char buf[65536];
    for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) {
      all.append(buf, static_cast<std::size_t>(n));
    }
    return all;
  });
}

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
    RouteThrough(&writer);
    std::vector<std::jthread> writers;
    for (int t = 0; t < kThreads; ++t) {
      writers.emplace_back([t, fd = p.w] {
        const std::string line =
            std::string(60000 + static_cast<std::size_t>(t), static_cast<char>('a' + t)) + "\n";
        for (int i = 0; i < kLines; ++i) WriteAll(fd, line);
      });
    }
    writers.clear();
    EXPECT_TRUE(writer.Flush(std::chrono::seconds(20)));
    RouteThrough(nullptr);
  }
  p.CloseWrite();
  // 19 MB outruns the queue, so some lines may be dropped; each drop is counted in a record.
  std::uint64_t seen = 0;
  for (const std::string& l : Lines(reader.get())) {
    ASSERT_FALSE(l.empty());
    if (l.starts_with("dropped ")) {
      seen += std::stoull(l.substr(8));
      continue;
    }
    ASSERT_EQ(l.size(), 60000 + static_cast<std::size_t>(l[0] - 'a')) << l.substr(0, 40);
    ASSERT_EQ(l.find_first_not_of(l[0]), std::string::npos) << l.substr(0, 40);
    ++seen;
  }
  EXPECT_EQ(seen, static_cast<std::uint64_t>(kThreads * kLines));
}

TEST(LineWriter, DropsWhileStuckThenSaysHowManyInOrder) {
  Pipe p;
  ASSERT_GE(::fcntl(p.w, F_SETPIPE_SZ, 4096), 0);
  constexpr std::size_t kCapacity = 64 << 10;
  constexpr int kLines = 2000;  // 200 KB: more than the pipe and the queue hold
  LineWriter writer(p.w, kCapacity, droppedRecord);
  // Nobody reads: every Write returns anyway, and what does not fit is dropped.
  for (int i = 0; i < kLines; ++i) {
    std::string line = "line " + std::to_string(i) + " " + std::string(90, 'x') + "\n";
    writer.Write(line);
  }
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
  const auto all = Lines(reader.get());
  ASSERT_GE(all.size(), 3u);
  EXPECT_EQ(all.back(), "after");
  EXPECT_EQ(all[all.size() - 2], "dropped " + std::to_string(dropped));
  // What was kept is the first lines, in order, with no gap before the record.
  ASSERT_EQ(all.size() - 2, kLines - dropped);
  for (std::size_t i = 0; i + 2 < all.size(); ++i) {
    ASSERT_TRUE(all[i].starts_with("line " + std::to_string(i) + " ")) << all[i];
  }
}

TEST(LineWriter, TakesALineLargerThanTheQueueWhenEmpty) {
  Pipe p;
  auto reader = readAll(p.r);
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
  const auto all = Lines(reader.get());
  ASSERT_EQ(all.size(), 2u);
  EXPECT_NE(all[0].find("queued first"), std::string::npos);
  EXPECT_NE(all[1].find("\"level\":\"FATAL\""), std::string::npos);
}
}  // namespace
}  // namespace app::output
