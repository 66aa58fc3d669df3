/*
 * Checks how an environment variable, its fallback and further path elements become one clean
 * path. Each test sets or unsets its variable through ScopedEnv before calling, and the results
 * depend on text alone, not on which directories exist.
 */
#include "internal/common/env.h"

#include <gtest/gtest.h>

#include "internal/common/testing/scoped_env.h"

namespace common {
namespace {

TEST(HostProc, CleansJoinedPath) {
  // For "a/../.." the joined text is "a/../../stat": the first ".." undoes "a", the second has
  // nothing left to undo and stays, giving "../stat". A rooted path drops such a ".." instead.
  const struct {
    const char* value;  // nullptr: unset
    const char* want;
  } cases[] = {
      {nullptr, "/proc/stat"},
      {"", "/proc/stat"},
      {"/host/proc", "/host/proc/stat"},
      {"/host/proc/", "/host/proc/stat"},
      {"//srv//proc", "/srv/proc/stat"},
      {"/a/../b", "/b/stat"},
      {"/", "/stat"},
      {"proc", "proc/stat"},
      {".", "stat"},
      {"/..", "/stat"},
      {"../up", "../up/stat"},
      {"a/../..", "../stat"},
      {"/a/./b/.", "/a/b/stat"},
      {" /padded ", " /padded /stat"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value == nullptr ? "(unset)" : c.value);
    testing::ScopedEnv env("HOST_PROC", c.value);
    EXPECT_EQ(HostProc({"stat"}), c.want);
  }
}

TEST(GetEnv, JoinsEveryElementAndDropsLeadingEmptyOnes) {
  // Unset, so the cases below work on their fallback.
  testing::ScopedEnv env("HP_TEST_DIR", nullptr);
  const struct {
    const char* fallback = nullptr;
    std::initializer_list<std::string_view> elems;
    const char* want = nullptr;
  } cases[] = {
      {"/proc", {"net", "dev"}, "/proc/net/dev"},
      {"/proc", {"net/", "/dev/"}, "/proc/net/dev"},
      {"/proc", {"a", "..", "..", ".."}, "/"},
      {"", {"", "x", "", "y"}, "x/y"},
      {"", {"", ""}, ""},
      {"", {".."}, ".."},
      {"a", {".."}, "."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(GetEnv("HP_TEST_DIR", c.fallback, c.elems), c.want);
  }
}

TEST(GetEnv, WithoutElementsReturnsValueUnchanged) {
  testing::ScopedEnv env("HP_TEST_DIR", "//x/./y/");
  EXPECT_EQ(GetEnv("HP_TEST_DIR", "/d"), "//x/./y/");
  // An empty variable counts as unset, so the fallback is returned.
  testing::ScopedEnv empty("HP_TEST_DIR", "");
  EXPECT_EQ(GetEnv("HP_TEST_DIR", "/d"), "/d");
}

TEST(GetEnv, ReadsEnvironmentAtEveryCall) {
  testing::ScopedEnv first("HOST_PROC", "/one");
  EXPECT_EQ(HostProc({"stat"}), "/one/stat");
  // HostProc keeps no cache, so the new value must show at once.
  testing::ScopedEnv second("HOST_PROC", "/two");
  EXPECT_EQ(HostProc({"stat"}), "/two/stat");
}

}  // namespace
}  // namespace common
