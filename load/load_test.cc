/*
 * Tests both sources of the load averages and the choice between them. HOST_PROC points the file
 * reader at test directories, while fakeSysinfo and failingSysinfo stand in for the system call.
 * The file data and the fake hold different numbers, so the values returned show which source
 * answered.
 */
#include "load/load.h"

#include <sys/stat.h>
#include <sys/sysinfo.h>

#include <cerrno>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "internal/common/testing/scoped_env.h"
#include "internal/common/testing/odd_file.h"
#include "internal/common/testing/scratch_dir.h"
#include "load/load_internal.h"

namespace load {
namespace {

using common::testing::ScopedEnv;

// TESTDATA_DIR has to expand to a string literal, since it is joined to "/" by the compiler.
std::string dir(const char* name) {
  return std::string(TESTDATA_DIR "/") + name;
}

// sysinfo with loads 1.0, 1.5 and 0.0 in 16.16 fixed point.
int fakeSysinfo(struct sysinfo* info) {
  info->loads[0] = 65536;
  info->loads[1] = 98304;
  info->loads[2] = 0;
  return 0;
}

// Sets errno as the real call does, because sysinfoAvgWithContext builds its error from it; EFAULT
// comes out as "bad address".
int failingSysinfo(struct sysinfo*) {
  errno = EFAULT;
  return -1;
}

TEST(AvgFromSysinfo, DividesBySixtyFiveThousandFiveHundredThirtySix) {
  struct sysinfo info {};
  ASSERT_EQ(fakeSysinfo(&info), 0);
  const AvgStat got = avgFromSysinfo(info);
  EXPECT_EQ(got.Load1, 1.0);
  EXPECT_EQ(got.Load5, 1.5);
  EXPECT_EQ(got.Load15, 0.0);
  // The smallest step is 2^-16, which a double holds exactly. The largest unsigned long has to
  // convert as unsigned; read as signed it would be -1.
  info.loads[0] = 1;
  info.loads[1] = ~0UL;
  EXPECT_EQ(avgFromSysinfo(info).Load1, 0.0000152587890625);
  EXPECT_EQ(avgFromSysinfo(info).Load5, static_cast<double>(~0UL) / 65536);
}

TEST(Avg, PrefersTheLoadFile) {
  // These directories hold the same three loads in different layouts, so one set of expected
  // values serves them all.
  const char* dirs[] = {"plain", "tabs_and_blanks", "no_final_line_feed", "three_fields_only"};
  for (const char* d : dirs) {
    SCOPED_TRACE(d);
    ScopedEnv env("HOST_PROC", dir(d).c_str());
    // A failing sysinfo does not matter while the file answers.
    auto got = AvgWithContext({}, failingSysinfo);
    ASSERT_TRUE(got) << got.error().message;
    EXPECT_EQ(got->Load1, 0.5);
    EXPECT_EQ(got->Load5, 1.25);
    EXPECT_EQ(got->Load15, 2.0);
  }
}

TEST(Avg, FallsBackToSysinfoWheneverTheFileFails) {
  const struct {
    const char* dir;
    // A null marks the row whose message contains the directory path and so has to be put together
    // at run time.
    const char* file_error;
  } cases[] = {
      {"two_fields", "loadavg has fewer than three fields"},
      {"empty", "loadavg has fewer than three fields"},
      {"third_not_a_number", R"(parseFloat: parsing "x": invalid syntax)"},
      {"first_is_nan", R"(parseFloat: parsing "nan": invalid syntax)"},
      {"no_such_dir", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.dir);
    ScopedEnv env("HOST_PROC", dir(c.dir).c_str());
    // The file path is called alone first, because AvgWithContext drops its error and the reason
    // for the fallback could not be checked there.
    auto file = fileAvgWithContext({});
    ASSERT_FALSE(file);
    if (c.file_error != nullptr) {
      EXPECT_EQ(file.error().message, c.file_error);
    } else {
      EXPECT_EQ(file.error().message, "open " + dir(c.dir) + "/loadavg: no such file or directory");
    }
    auto got = AvgWithContext({}, fakeSysinfo);
    ASSERT_TRUE(got) << got.error().message;
    EXPECT_EQ(got->Load1, 1.0);
    EXPECT_EQ(got->Load5, 1.5);
    EXPECT_EQ(got->Load15, 0.0);

    auto both = AvgWithContext({}, failingSysinfo);
    ASSERT_FALSE(both);
    EXPECT_EQ(both.error().message, "bad address");  // sysinfo's error, not the file's
  }
}

TEST(Avg, WhatIsNotARegularFileFallsBack) {
  // This local hides the dir() helper for the rest of the test.
  common::testing::ScratchDir dir;
  for (const auto& odd : common::testing::kOddFiles) {
    SCOPED_TRACE(odd.name);
    const std::string proc = dir / odd.name;
    ASSERT_TRUE(common::testing::MakeOddFile(odd, proc + "/loadavg"));
    ScopedEnv env("HOST_PROC", proc.c_str());
    auto file = readLoadAvgFromFile();
    ASSERT_FALSE(file);
    // The error already comes from reading, so such a file never reaches the field parser.
    EXPECT_EQ(file.error().message, "read " + proc + "/loadavg: " + odd.why);
    auto got = AvgWithContext({}, fakeSysinfo);
    ASSERT_TRUE(got);
    EXPECT_EQ(got->Load5, 1.5);
  }
}

TEST(RealProc, ThreeLoads) {
  auto got = Avg();
  ASSERT_TRUE(got) << got.error().message;
  // Real loads differ from run to run, so only their lower bound can be checked.
  EXPECT_GE(got->Load1, 0);
  EXPECT_GE(got->Load5, 0);
  EXPECT_GE(got->Load15, 0);
}

}  // namespace
}  // namespace load
