/*
 * Checks the uptime reader in three steps: the pure conversion up to LONG_MAX, the error built
 * from errno when a substitute for sysinfo fails, and one call to the real system.
 */
#include "host/host.h"

#include <cerrno>
#include <climits>

#include <gtest/gtest.h>

#include "host/host_internal.h"

namespace host {
namespace {

TEST(UptimeFromSysinfo, PassesSecondsOnUnchanged) {
  const struct {
    long uptime;
    std::uint64_t want;
  } cases[] = {{0, 0}, {1, 1}, {86400L * 365, 86400UL * 365}, {LONG_MAX, LONG_MAX}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.uptime);
    struct sysinfo info {};
    info.uptime = c.uptime;
    EXPECT_EQ(uptimeFromSysinfo(info), c.want);
  }
}

TEST(Uptime, SysinfoFailureGivesItsError) {
  const struct {
    int err;
    const char* want;
  } cases[] = {{EFAULT, "bad address"}, {EPERM, "operation not permitted"}, {4242, "errno 4242"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    // Static, so the lambda needs no capture and can still become a plain function pointer; the
    // separate assignment gives it a new value for each case.
    static int err;
    err = c.err;
    auto got = UptimeWithContext({}, [](struct sysinfo*) {
      errno = err;
      return -1;
    });
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message, c.want);
  }
}

TEST(RealProc, UptimeIsPositive) {
  auto got = Uptime();
  ASSERT_TRUE(got) << got.error().message;
  EXPECT_GT(*got, 0u);
}

}  // namespace
}  // namespace host
