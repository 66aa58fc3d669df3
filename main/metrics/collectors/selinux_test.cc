#include "main/metrics/collectors/selinux.h"

#include <gtest/gtest.h>

namespace app::metrics {
namespace {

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
    const auto got = ReadSelinux(dir + "/sys", dir + "/root");
    ASSERT_TRUE(got) << got.error().message;
    EXPECT_EQ(got->Enabled, c.enabled);
    EXPECT_EQ(got->CurrentMode, c.current);
    EXPECT_EQ(got->ConfigMode, c.config);
  }
}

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

}  // namespace
}  // namespace app::metrics
