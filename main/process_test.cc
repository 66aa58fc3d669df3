#include "main/process.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "internal/common/testing/scoped_env.h"

namespace app {
namespace {

using common::testing::ScopedEnv;

// Far above what the test process has open, so that the sockets sit where the test says.
constexpr int kFirst = 900;

// A socket of `type` on 127.0.0.1, port chosen by the system, listening when `listen` is set,
// moved to descriptor `at` without close-on-exec (as systemd passes it).
void socketAt(int at, int type, bool listen, int family = AF_INET) {
  const int s = ::socket(family, type, 0);
  ASSERT_GE(s, 0);
  if (family == AF_INET) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  } else if (family == AF_UNIX) {
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    const std::string name =
        "hostpulse-test-" + std::to_string(::getpid()) + "-" + std::to_string(at);
    std::memcpy(a.sun_path + 1, name.data(), name.size());  // abstract: leaves no file behind
    ASSERT_EQ(::bind(s, reinterpret_cast<sockaddr*>(&a),
                     static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size())),
              0);
  }
  if (listen) {
    ASSERT_EQ(::listen(s, 1), 0);
  }
  ASSERT_EQ(::dup2(s, at), at);
  ::close(s);
}

class ListenFdsTest : public ::testing::Test {
 protected:
  void TearDown() override {
    for (int fd = kFirst; fd < kFirst + 3; ++fd) ::close(fd);
  }
  static bool allUnset() {
    return std::getenv("LISTEN_PID") == nullptr && std::getenv("LISTEN_FDS") == nullptr &&
           std::getenv("LISTEN_FDNAMES") == nullptr;
  }
  const std::string pid_ = std::to_string(::getpid());
};

TEST_F(ListenFdsTest, TakesListeningTcpSocketsPassedToThisProcess) {
  socketAt(kFirst, SOCK_STREAM, true);
  socketAt(kFirst + 1, SOCK_STREAM, true, AF_INET6);
  ScopedEnv pid("LISTEN_PID", pid_.c_str());
  ScopedEnv fds("LISTEN_FDS", "2");
  ScopedEnv names("LISTEN_FDNAMES", "hostpulse.socket:hostpulse.socket");
  const auto got = ListenFds(kFirst);
  ASSERT_TRUE(got) << got.error().message;
  EXPECT_EQ(*got, (std::vector<int>{kFirst, kFirst + 1}));
  for (int fd : *got) EXPECT_NE(::fcntl(fd, F_GETFD) & FD_CLOEXEC, 0) << fd;
  EXPECT_TRUE(allUnset());
}

TEST_F(ListenFdsTest, NothingWhenNotForThisProcess) {
  socketAt(kFirst, SOCK_STREAM, true);
  const struct {
    const char* pid;  // nullptr: unset; "self": this process
    const char* fds;
  } cases[] = {
      {nullptr, "1"},     // no LISTEN_PID: not activated
      {"1", "1"},         // meant for another process (a parent that did not unset them)
      {"x", "1"},         // not a process id
      {"self", nullptr},  // no LISTEN_FDS: nothing passed
      {nullptr, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.pid ? c.pid : "unset") + " " + (c.fds ? c.fds : "unset"));
    const bool self = c.pid != nullptr && std::string_view(c.pid) == "self";
    ScopedEnv pid("LISTEN_PID", self ? pid_.c_str() : c.pid);
    ScopedEnv fds("LISTEN_FDS", c.fds);
    const auto got = ListenFds(kFirst);
    ASSERT_TRUE(got) << got.error().message;
    EXPECT_TRUE(got->empty());
    EXPECT_TRUE(allUnset());
    // Left as it was: not ours to mark.
    EXPECT_EQ(::fcntl(kFirst, F_GETFD) & FD_CLOEXEC, 0);
  }
}

TEST_F(ListenFdsTest, RefusesWhatIsNotAListeningTcpSocket) {
  const struct {
    const char* fds;
    int type;  // of the socket at kFirst + 1; 0: nothing open there
    bool listen;
    int family;
    std::string want;
  } cases[] = {
      {"2", SOCK_STREAM, false, AF_INET, "socket activation: descriptor 901 is not listening"},
      {"2", SOCK_DGRAM, false, AF_INET, "socket activation: descriptor 901 is not a stream socket"},
      {"2", SOCK_STREAM, true, AF_UNIX,
       "socket activation: descriptor 901 is not an IPv4 or IPv6 socket"},
      {"2", 0, false, AF_INET,
       "socket activation: descriptor 901 is not a socket (bad file descriptor)"},
      {"-1", 0, false, AF_INET, "socket activation: LISTEN_FDS=-1 is not a count of descriptors"},
      {"1x", 0, false, AF_INET, "socket activation: LISTEN_FDS=1x is not a count of descriptors"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    socketAt(kFirst, SOCK_STREAM, true);
    ::close(kFirst + 1);
    if (c.type != 0) socketAt(kFirst + 1, c.type, c.listen, c.family);
    ScopedEnv pid("LISTEN_PID", pid_.c_str());
    ScopedEnv fds("LISTEN_FDS", c.fds);
    const auto got = ListenFds(kFirst);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message, c.want);
    EXPECT_TRUE(allUnset());
  }
}

TEST(RaiseOpenFileLimit, SoftLimitRisesToTheHardLimit) {
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
  if (saved.rlim_max == RLIM_INFINITY || saved.rlim_max < 128) {
    GTEST_SKIP() << "hard limit " << saved.rlim_max;
  }
  rlimit low = saved;
  low.rlim_cur = 64;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
  const rlim_t got = RaiseOpenFileLimit();
  rlimit now{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &now), 0);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &saved), 0);
  EXPECT_EQ(got, saved.rlim_max);
  EXPECT_EQ(now.rlim_cur, saved.rlim_max);
  EXPECT_EQ(now.rlim_max, saved.rlim_max);  // the hard limit stays
}

}  // namespace
}  // namespace app
