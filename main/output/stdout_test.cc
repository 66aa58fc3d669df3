#include "main/output/stdout.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <future>
#include <mutex>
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

// The clock of the logger records below.
constexpr auto kFixedTime = testing::FixedTime;

std::string droppedRecord(std::uint64_t n, int error) {
  return "dropped " + std::to_string(n) + (error == 0 ? "" : " " + std::to_string(error)) + "\n";
}

TEST(LineWriter, KeepsLongLinesOfConcurrentWritersWhole) {
  // Writes to a pipe over 4 KiB are not atomic; with one writing thread that cannot matter.
  constexpr int kThreads = 8;
  constexpr int kLines = 40;
  Pipe p;
  auto reader = p.Collect();
  {
    LineWriter writer(p.w, kOutputQueueBytes, droppedRecord);
    RouteThrough(&writer);
    std::vector<std::jthread> writers;
    writers.reserve(kThreads);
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
  auto reader = p.Collect();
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
  auto reader = p.Collect();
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
  auto reader = p.Collect();
  Logger log(p.w, false, kFixedTime);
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
// A disk that takes bytes while it has room and then fails every write with `error`; the test
// gives it room. A function pointer cannot capture, hence the one global.
struct FakeDisk {
  std::mutex mu;
  std::condition_variable failed;
  std::string content;
  std::size_t room = 0;
  int error = ENOSPC;
  int failures = 0;

  void Reset(std::size_t with_room, int fails_with) {
    std::lock_guard lock(mu);
    content.clear();
    room = with_room;
    error = fails_with;
    failures = 0;
  }
  void Grow(std::size_t n) {
    std::lock_guard lock(mu);
    room += n;
  }
  bool WaitFailures(int n) {
    std::unique_lock lock(mu);
    return failed.wait_for(lock, 20s, [&] { return failures >= n; });
  }
  std::string Content() {
    std::lock_guard lock(mu);
    return content;
  }
  int Failures() {
    std::lock_guard lock(mu);
    return failures;
  }
};
FakeDisk disk;

ssize_t diskWrite(int, const void* data, std::size_t size) {
  std::lock_guard lock(disk.mu);
  if (disk.room == 0) {
    ++disk.failures;
    disk.failed.notify_all();
    errno = disk.error;
    return -1;
  }
  const std::size_t n = std::min(size, disk.room);
  disk.content.append(static_cast<const char*>(data), n);
  disk.room -= n;
  return static_cast<ssize_t>(n);
}

// 50 bytes with its line feed.
std::string numbered(int i) {
  std::string line = "line " + std::to_string(1000 + i) + " ";
  return line + std::string(49 - line.size(), 'x') + "\n";
}

TEST(LineWriter, FullDiskFinishesTheCutLineAndCountsTheRest) {
  disk.Reset(1234, ENOSPC);  // room ends inside the 25th line
  LineWriter writer(-1, kOutputQueueBytes, droppedRecord, diskWrite);
  std::string batch;
  for (int i = 0; i < 100; ++i) batch += numbered(i);
  writer.Write(batch);
  // Stuck on the cut line; meanwhile requests go on and their lines wait.
  ASSERT_TRUE(disk.WaitFailures(2));
  for (int i = 100; i < 120; ++i) writer.Write(numbered(i));
  disk.Grow(1 << 20);
  ASSERT_TRUE(writer.Finish(20s));
  EXPECT_EQ(writer.Dropped(), 75u);

  std::string want;
  for (int i = 0; i < 25; ++i) want += numbered(i);
  want += "dropped 75 " + std::to_string(ENOSPC) + "\n";  // where the lost lines stood
  for (int i = 100; i < 120; ++i) want += numbered(i);
  EXPECT_EQ(disk.Content(), want);
}

TEST(LineWriter, FailedWritesAreCountedOnceWhateverFailsWithThem) {
  disk.Reset(0, EIO);
  LineWriter writer(-1, kOutputQueueBytes, droppedRecord, diskWrite);
  const auto lines = [](int from, int to) {
    std::string out;
    for (int i = from; i < to; ++i) out += numbered(i);
    return out;
  };
  writer.Write(lines(0, 10));
  ASSERT_TRUE(writer.Flush(20s));
  // The next attempt carries the record of the first ten; failing, it is not counted as a line.
  writer.Write(lines(10, 20));
  ASSERT_TRUE(writer.Flush(20s));
  EXPECT_EQ(disk.Failures(), 2);
  disk.Grow(1 << 20);
  writer.Write(lines(20, 25));
  ASSERT_TRUE(writer.Finish(20s));
  EXPECT_EQ(disk.Content(), "dropped 20 " + std::to_string(EIO) + "\n" + lines(20, 25));
  EXPECT_EQ(writer.Dropped(), 20u);
}

}  // namespace
}  // namespace app::output
