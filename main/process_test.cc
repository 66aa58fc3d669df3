/*
 * Tests what the process reads from its surroundings by building those surroundings for real.
 * Sockets are placed at fixed high descriptors and announced through the LISTEN_ variables, the
 * process's own descriptor limit is lowered and put back, and cgroup trees are written as plain
 * files under a scratch directory. This works because ListenFds takes its first descriptor, and
 * CgroupCpuLimit its proc directory, as an argument. UsableCpus has no such argument, so it is
 * only held to bounds.
 */
#include "main/process.h"

#include <fcntl.h>
#include <sched.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "internal/common/testing/scoped_env.h"
#include "internal/common/testing/scratch_dir.h"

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
  // An AF_INET6 socket matches neither branch and stays unbound; listen then makes the kernel pick
  // a port for it.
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
    // The length ends exactly at the last byte of the name. In an abstract address every byte
    // counted is part of the name, so passing the whole struct would add the trailing zeros to it.
    ASSERT_EQ(::bind(s, reinterpret_cast<sockaddr*>(&a),
                     static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size())),
              0);
  }
  if (listen) {
    ASSERT_EQ(::listen(s, 1), 0);
  }
  // The copy made by dup2 has close-on-exec clear, and whatever was open at `at` is closed first,
  // so a test can call this again for the same number.
  ASSERT_EQ(::dup2(s, at), at);
  ::close(s);
}

class ListenFdsTest : public ::testing::Test {
 protected:
  // Closes by number, whether or not the test opened them all; closing one that is not open just
  // fails. Without this, a socket could remain at a number where the next test expects none.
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
  // In ascending order from the first descriptor, with the IPv6 socket accepted like the IPv4 one.
  EXPECT_EQ(*got, (std::vector<int>{kFirst, kFirst + 1}));
  // socketAt left the flag clear, so it can only have been set by ListenFds.
  for (int fd : *got) EXPECT_NE(::fcntl(fd, F_GETFD) & FD_CLOEXEC, 0) << fd;
  EXPECT_TRUE(allUnset());
}

TEST_F(ListenFdsTest, NothingWhenNotForThisProcess) {
  // A socket that would pass the checks, so an empty result comes from the variables and not from
  // the descriptor. One is enough for all cases, as ListenFds returns before it looks at any
  // descriptor.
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
    // The pid is known only at run time, so the table holds a marker that is replaced here.
    const bool self = c.pid != nullptr && std::string_view(c.pid) == "self";
    ScopedEnv pid("LISTEN_PID", self ? pid_.c_str() : c.pid);
    ScopedEnv fds("LISTEN_FDS", c.fds);
    const auto got = ListenFds(kFirst);
    // Variables meant for another process, or unreadable as a pid, are no error: the result is a
    // success without descriptors.
    ASSERT_TRUE(got) << got.error().message;
    EXPECT_TRUE(got->empty());
    // They are removed before ListenFds decides whether they were meant for this process.
    EXPECT_TRUE(allUnset());
    // Left as it was: not ours to mark.
    EXPECT_EQ(::fcntl(kFirst, F_GETFD) & FD_CLOEXEC, 0);
  }
}

TEST_F(ListenFdsTest, RefusesWhatIsNotAListeningTcpSocket) {
  // The checks run in the order type, listening, address family, and the first to fail gives the
  // message. So the datagram socket, which does not listen either, is reported as not a stream
  // socket, and the Unix socket has to listen to get as far as the family check.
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
    // Descriptor 900 is good in each case. With a count of 2 the loop passes it and fails at 901;
    // the two bad counts are refused before any descriptor is looked at.
    socketAt(kFirst, SOCK_STREAM, true);
    ::close(kFirst + 1);
    // 901 was closed just above, so type 0 leaves nothing there and getsockopt fails with EBADF.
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
  // With an unlimited hard limit the target is the kernel's ceiling, not rlim_max, and the
  // expectations below would not hold. The lower bound keeps the hard limit well above the 64 set
  // next.
  if (saved.rlim_max == RLIM_INFINITY || saved.rlim_max < 128) {
    GTEST_SKIP() << "hard limit " << saved.rlim_max;
  }
  rlimit low = saved;
  low.rlim_cur = 64;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
  const rlim_t got = RaiseOpenFileLimit();
  rlimit now{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &now), 0);
  // Put back before the expectations, so the tests that follow do not run with a changed limit.
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &saved), 0);
  EXPECT_EQ(got, saved.rlim_max);
  EXPECT_EQ(now.rlim_cur, saved.rlim_max);
  EXPECT_EQ(now.rlim_max, saved.rlim_max);  // the hard limit stays
}

// In the first case the walk reads cg/a/b, cg/a and cg. Only cg/a has a quota: (250000 + 100000 -
// 1) / 100000 gives 3.
TEST(CgroupCpuLimit, SmallestQuotaFromTheProcessCgroupToTheMount) {
  // Mount points are put under the scratch directory: "@" in the tables stands for it.
  const struct {
    const char* name;
    const char* cgroup;     // /proc/self/cgroup
    const char* mountinfo;  // /proc/self/mountinfo
    // Path under the scratch directory and content. A file left out counts as no quota at that
    // level, like "max" or -1.
    std::vector<std::pair<const char*, const char*>> files;
    // In the v1 case the memory hierarchy's files would give 1, so the 2 from 150000 over 100000
    // also shows that they are not read.
    std::optional<unsigned> want;
  } cases[] = {
      {"v2, the quota of a parent rounded up",
       "0::/a/b\n",
       "30 20 0:26 / @/cg rw,nosuid - cgroup2 cgroup2 rw\n",
       {{"cg/a/b/cpu.max", "max 100000\n"}, {"cg/a/cpu.max", "250000 100000\n"},
        {"cg/cpu.max", "max 100000\n"}},
       3},
      {"v2 without any quota", "0::/a\n", "30 20 0:26 / @/cg rw - cgroup2 cgroup2 rw\n",
       {{"cg/a/cpu.max", "max 100000\n"}}, std::nullopt},
      {"v1 cpu hierarchy among others",
       "5:memory:/x\n4:cpu,cpuacct:/x\n0::/\n",
       "31 20 0:27 / @/memory rw - cgroup cgroup rw,memory\n"
       "32 20 0:28 / @/cpu,cpuacct rw - cgroup cgroup rw,cpu,cpuacct\n",
       {{"memory/x/cpu.cfs_quota_us", "100000\n"}, {"memory/x/cpu.cfs_period_us", "100000\n"},
        {"cpu,cpuacct/x/cpu.cfs_quota_us", "150000\n"},
        {"cpu,cpuacct/x/cpu.cfs_period_us", "100000\n"},
        {"cpu,cpuacct/cpu.cfs_quota_us", "-1\n"}, {"cpu,cpuacct/cpu.cfs_period_us", "100000\n"}},
       2},
      {"a container's own cgroup mounted as the top",
       "0::/kubepods/pod1/c1\n",
       "40 30 0:26 /kubepods/pod1/c1 @/cg ro - cgroup2 cgroup2 rw\n",
       {{"cg/cpu.max", "50000 100000\n"}},
       1},
      {"a cgroup outside the mount's root is taken for its top",
       "0::/elsewhere\n",
       "40 30 0:26 /kubepods/pod1 @/cg ro - cgroup2 cgroup2 rw\n",
       {{"cg/cpu.max", "400000 100000\n"}},
       4},
      {"a blank in the mount point", "0::/\n",
       "30 20 0:26 / @/my\\040cg rw - cgroup2 cgroup2 rw\n", {{"my cg/cpu.max", "200000 100000\n"}},
       2},
      {"no cgroup mount", "0::/\n", "22 1 8:1 / / rw - ext4 /dev/sda1 rw\n", {}, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    common::testing::ScratchDir dir;
    std::string mountinfo = c.mountinfo;
    // A table entry can hold several mounts, as the v1 case does, so the search repeats until no
    // "@" is left.
    for (std::size_t at; (at = mountinfo.find('@')) != std::string::npos;) {
      mountinfo.replace(at, 1, dir.Path());
    }
    dir.Write("proc/cgroup", c.cgroup);
    dir.Write("proc/mountinfo", mountinfo);
    for (const auto& [name, text] : c.files) dir.Write(name, text);
    EXPECT_EQ(CgroupCpuLimit(dir / "proc"), c.want);
  }
  // Without a readable cgroup file there is no limit, not an error.
  EXPECT_EQ(CgroupCpuLimit("/nonexistent"), std::nullopt);
}

TEST(UsableCpus, NoMoreThanTheAffinityMask) {
  cpu_set_t set;
  CPU_ZERO(&set);
  ASSERT_EQ(::sched_getaffinity(0, sizeof set, &set), 0);
  const unsigned cpus = UsableCpus();
  EXPECT_GE(cpus, 1u);
  // An upper bound and not an equality: a CPU quota on the machine running the test may lower the
  // result further.
  EXPECT_LE(cpus, static_cast<unsigned>(CPU_COUNT(&set)));
}

}  // namespace
}  // namespace app
