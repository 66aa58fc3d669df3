/*
 * Runs the trace functions on the live test process instead of canned stacks. GoogleTest puts each
 * test in a method called TestBody, so that name in a trace shows the caller's own frames were
 * symbolised. The plain trace comes first, then the thread list put before it, then the messages
 * that wrap them.
 */
#include "main/output/trace.h"

#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <iterator>
#include <tuple>
#include <future>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "internal/common/testing/pipe.h"
#include "main/output/logger.h"
#include "main/output/testing/fixed_clock.h"

namespace app::output {
namespace {

using namespace std::chrono;
using namespace std::chrono_literals;
using common::testing::Pipe;

// The clock of the logger records below.
constexpr auto kFixedTime = testing::FixedTime;

TEST(CaptureTrace, SymbolisesCallerAndKeepsToLimit) {
  const std::string trace = CaptureTrace(65536);
  EXPECT_TRUE(trace.starts_with("#0 ")) << trace;
  EXPECT_NE(trace.find("TestBody"), std::string::npos) << trace;
  ASSERT_GT(trace.size(), 100u);
  // The full trace is longer than 100 bytes, so each limit must be filled exactly: 0 gives an
  // empty string, 1 gives "#", and 10 gives "#0 " and seven bytes of the first frame.
  for (std::size_t limit : {0u, 1u, 10u, 100u}) {
    SCOPED_TRACE(limit);
    const std::string cut = CaptureTrace(limit);
    EXPECT_EQ(cut.size(), limit);
    EXPECT_TRUE(std::string_view("#0 ").starts_with(cut.substr(0, 3))) << cut;
  }
}

// Symbol tables are read for each trace and let go after it: no descriptor stays open.
TEST(CaptureTrace, KeepsNoDescriptor) {
  // Listing the directory opens a descriptor of its own; it is in both counts, so it cancels out.
  const auto open_descriptors = [] {
    return std::distance(std::filesystem::directory_iterator("/proc/self/fd"),
                         std::filesystem::directory_iterator());
  };
  // One trace before the first count, so that what a process loads only once is not taken for a
  // leak.
  std::ignore = CaptureTrace(65536);
  const auto before = open_descriptors();
  for (int i = 0; i < 3; ++i) EXPECT_NE(CaptureTrace(65536).find("TestBody"), std::string::npos);
  EXPECT_EQ(open_descriptors(), before);
}

TEST(CaptureTaskTrace, ListsThreadsThenCallersFrames) {
  std::promise<void> named;
  std::promise<void> release;
  // Declared after the promises it uses by reference: a jthread joins when destroyed, and both
  // must still exist then.
  std::jthread peer([&] {
    ::pthread_setname_np(::pthread_self(), "hp-peer");
    named.set_value();
    // Bounded: should the trace fail, the test must still end.
    release.get_future().wait_for(std::chrono::seconds(20));
  });
  named.get_future().wait();
  const std::string trace = CaptureTaskTrace(4096);
  // Only after the trace, since a thread that has ended is no longer listed in /proc/self/task.
  release.set_value();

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
  // A limit of 120 leaves the list 30 bytes: "threads:" takes 8 and 20 are held back, so no name
  // fits and only the count is printed.
  EXPECT_LE(tight.find('\n'), 30u) << tight;
  EXPECT_TRUE(tight.starts_with("threads: ")) << tight;
}

TEST(RecoveryMessage, CarriesErrorAndBoundedTrace) {
  const std::string m = RecoveryMessage("boom");
  EXPECT_TRUE(m.starts_with("[PANIC RECOVER] boom threads: ")) << m;
  EXPECT_TRUE(m.ends_with('\n'));
  // The final newline is added after the cut at 4096, hence the extra byte.
  EXPECT_LE(m.size(), std::string_view("[PANIC RECOVER] boom ").size() + 4096 + 1);

  // As a plain record it stays one physical line.
  Pipe p;
  Logger log(p.w, false, kFixedTime);
  log.Plain(m);
  const std::string record = p.Drain();
  EXPECT_EQ(record.find('\n'), record.size() - 1);
  EXPECT_NE(record.find("\"level\":\"-\""), std::string::npos);
  EXPECT_NE(record.find("\"message\":\"[PANIC RECOVER] boom threads: "), std::string::npos);
  EXPECT_TRUE(record.ends_with("\\n\"}\n")) << record;
}

TEST(PanicServingMessage, NamesPeerThenThisThreadsTrace) {
  const std::string m = PanicServingMessage("[::1]:54321", "boom");
  // "#0 " right after the header line: this message carries no thread list.
  EXPECT_TRUE(m.starts_with("http: panic serving [::1]:54321: boom\n#0 ")) << m;
  EXPECT_NE(m.find("TestBody"), std::string::npos);
  EXPECT_LE(m.size(), std::string_view("http: panic serving [::1]:54321: boom\n").size() + 65536);
}
}  // namespace
}  // namespace app::output
