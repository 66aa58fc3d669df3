/*
 * Tests the three layers apart: ReadSelinux on fixture files, SelinuxConfigMode on literal text,
 * and the registered collector on whole trees. The first two check the numbers, the last which
 * families appear.
 */
#include "main/metrics/collectors/selinux.h"

#include <gtest/gtest.h>

#include "main/metrics/collectors/testing.h"

namespace app::metrics {
namespace {

// In "no_config" the mode is still read from enforce while the boot mode falls back to -1. The 0
// and -1 expected for "off" are the struct's defaults, not values read from a file.
TEST(ReadSelinux, ModesFromSelinuxfsAndTheConfig) {
  const struct {
    const char* name;
    bool enabled;
    std::int64_t current, config;
  } cases[] = {
      {"enforcing", true, 1, 1},
      {"permissive_config_disabled", true, 0, -1},
      {"no_config", true, 1, -1},
      {"off", false, 0, -1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string dir = std::string(TESTDATA_DIR "/selinux/") + c.name;
    const auto got = ReadSelinux(dir + "/sys/fs/selinux/enforce", dir + "/root/etc/selinux/config");
    ASSERT_TRUE(got) << got.error().message;
    EXPECT_EQ(got->Enabled, c.enabled);
    EXPECT_EQ(got->CurrentMode, c.current);
    EXPECT_EQ(got->ConfigMode, c.config);
  }
}

// The cases cover spaces around key and value, both comment signs, the first of two settings
// winning, a value in the wrong case on a line without a newline, and empty text.
TEST(SelinuxConfigMode, ReadsTheFirstSelinuxLine) {
  const struct {
    const char* config;
    std::int64_t want;
  } cases[] = {
      {"SELINUX=enforcing\n", 1},
      {"  SELINUX = permissive  \n", 0},
      {"#SELINUX=enforcing\n;SELINUX=enforcing\nSELINUXTYPE=targeted\n", -1},
      {"SELINUX=permissive\nSELINUX=enforcing\n", 0},
      {"SELINUX=Enforcing", -1},
      {"", -1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.config);
    EXPECT_EQ(SelinuxConfigMode(c.config), c.want);
  }
}

TEST(SelinuxCollector, WritesModesOnlyWhenEnabled) {
  const auto on = testing::RunCollector(FindCollector("selinux")->collect,
                                        testing::Tree("selinux", "enforcing"));
  ASSERT_FALSE(on.error) << testing::ErrorText(on.error);
  // The text is compared whole, so the order of the families, modes before the enabled flag, is
  // part of what is checked.
  EXPECT_EQ(testing::WithoutHelp(on.text), R"(# TYPE node_selinux_config_mode gauge
node_selinux_config_mode 1
# TYPE node_selinux_current_mode gauge
node_selinux_current_mode 1
# TYPE node_selinux_enabled gauge
node_selinux_enabled 1
)");
  const auto off =
      testing::RunCollector(FindCollector("selinux")->collect, testing::Tree("selinux", "off"));
  ASSERT_FALSE(off.error) << testing::ErrorText(off.error);
  EXPECT_EQ(testing::WithoutHelp(off.text),
            "# TYPE node_selinux_enabled gauge\nnode_selinux_enabled 0\n");
}

}  // namespace
}  // namespace app::metrics
