#include "main/http/read_budget.h"

#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstddef>
#include <memory>
#include <random>
#include <stdexcept>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace app::http {
namespace {

// A connected pair whose first end stands for a connection's socket.
class SocketPair {
 public:
  SocketPair() {
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds_) != 0) {
      throw std::runtime_error("socketpair");
    }
  }
  ~SocketPair() {
    ::close(fds_[0]);
    ::close(fds_[1]);
  }
  SocketPair(const SocketPair&) = delete;
  SocketPair& operator=(const SocketPair&) = delete;

  [[nodiscard]] int fd() const { return fds_[0]; }
  // True once reading on the first end was shut down: a read ends at once instead of finding
  // nothing yet.
  [[nodiscard]] bool ShutForReading() const {
    char c;
    return ::recv(fds_[0], &c, 1, MSG_DONTWAIT) == 0;
  }

 private:
  int fds_[2] = {-1, -1};
};

// A share with a socket of its own.
struct Conn {
  explicit Conn(ReadBudget& budget) : share(budget, pair.fd()) {}
  SocketPair pair;
  ReadShare share;
};

TEST(ReadBudget, TakesWithinTheLimitAndGivesBack) {
  ReadBudget budget(1000);
  {
    Conn a(budget);
    EXPECT_TRUE(a.share.Take(600));
    EXPECT_FALSE(a.share.Take(401));  // nothing waits that could give way
    EXPECT_TRUE(a.share.Take(400));
    EXPECT_EQ(budget.Used(), 1000u);
    a.share.Give(300);
    EXPECT_EQ(budget.Used(), 700u);
    a.share.Give(5000);  // no more than it holds
    EXPECT_EQ(budget.Used(), 0u);
    EXPECT_TRUE(a.share.Take(200));
  }
  EXPECT_EQ(budget.Used(), 0u);  // an ending share gives back what it held
  EXPECT_EQ(budget.GaveWay(), 0u);
}

TEST(ReadBudget, SharesGiveWayInTheOrderTheyBeganToWait) {
  ReadBudget budget(1000);
  Conn first(budget), second(budget), third(budget), busy(budget);
  for (Conn* c : {&first, &second, &third}) ASSERT_TRUE(c->share.Take(300));
  ASSERT_TRUE(busy.share.Take(100));  // a message in work, not waiting
  second.share.Wait();
  first.share.Wait();
  third.share.Wait();
  second.share.Wait();  // still waiting for the same message: it keeps its place

  Conn newcomer(budget);
  EXPECT_TRUE(newcomer.share.Take(300));
  EXPECT_TRUE(second.share.GaveWay());
  EXPECT_TRUE(second.pair.ShutForReading());
  EXPECT_FALSE(first.share.GaveWay());
  EXPECT_FALSE(first.pair.ShutForReading());

  // Room for 500 takes both that are left waiting, oldest first, and no one else.
  EXPECT_TRUE(newcomer.share.Take(500));
  EXPECT_TRUE(first.pair.ShutForReading());
  EXPECT_TRUE(third.pair.ShutForReading());
  EXPECT_FALSE(busy.share.GaveWay());
  EXPECT_FALSE(busy.pair.ShutForReading());
  EXPECT_EQ(budget.Used(), 900u);  // the newcomer's 800 and busy's 100
  EXPECT_EQ(budget.GaveWay(), 3u);

  // One that gave way draws nothing more, and what it held is no longer counted.
  EXPECT_FALSE(first.share.Take(1));
  first.share.Give(300);
  EXPECT_EQ(budget.Used(), 900u);
}

TEST(ReadBudget, NoOneGivesWayToAShareThatWaitedLongest) {
  ReadBudget budget(1000);
  Conn settled(budget), oldest(budget), younger(budget);
  ASSERT_TRUE(settled.share.Take(400));
  settled.share.Wait();
  settled.share.Settle();  // its message came whole: no longer waiting
  ASSERT_TRUE(oldest.share.Take(300));
  oldest.share.Wait();
  ASSERT_TRUE(younger.share.Take(300));
  younger.share.Wait();

  EXPECT_FALSE(oldest.share.Take(100));
  EXPECT_FALSE(oldest.share.GaveWay());
  EXPECT_FALSE(younger.share.GaveWay());
  EXPECT_EQ(budget.GaveWay(), 0u);

  // A lower limit holds from the next draw: the newcomer makes the oldest waiting give way.
  budget.SetLimit(600);
  Conn newcomer(budget);
  EXPECT_TRUE(newcomer.share.Take(200));
  EXPECT_TRUE(oldest.pair.ShutForReading());
  EXPECT_TRUE(younger.pair.ShutForReading());
  EXPECT_FALSE(settled.pair.ShutForReading());
  EXPECT_EQ(budget.Used(), 600u);
}

TEST(ReadBudget, ConcurrentDrawsStayWithinTheLimit) {
  constexpr std::size_t kLimit = 64 << 10;
  ReadBudget budget(kLimit);
  std::atomic<bool> over{false};
  std::atomic<int> running{8};
  std::thread watch([&] {
    while (running.load() > 0) {
      if (budget.Used() > kLimit) over = true;
    }
  });
  std::vector<std::thread> threads;
  threads.reserve(8);
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      std::mt19937 random(static_cast<unsigned>(t));
      auto conn = std::make_unique<Conn>(budget);
      for (int i = 0; i < 20000; ++i) {
        const std::size_t n = 1 + random() % 4096;
        if (conn->share.Take(n)) {
          if (random() % 2 == 0) conn->share.Wait();
          if (random() % 3 == 0) conn->share.Settle();
          conn->share.Give(random() % (2 * n));
        }
        if (conn->share.GaveWay() || random() % 64 == 0) conn = std::make_unique<Conn>(budget);
      }
      conn.reset();
      --running;
    });
  }
  for (auto& t : threads) t.join();
  watch.join();
  EXPECT_FALSE(over.load());
  EXPECT_EQ(budget.Used(), 0u);
  EXPECT_GT(budget.GaveWay(), 0u);
}

}  // namespace
}  // namespace app::http
