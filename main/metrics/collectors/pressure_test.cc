#include "main/metrics/collectors/pressure.h"

#include <gtest/gtest.h>

namespace app::metrics {
namespace {

std::string fixture(const char* name) {
  return std::string(TESTDATA_DIR "/pressure/") + name;
}

TEST(ReadPressure, TakesTheTotalsOfSomeAndFull) {
  const auto p = ReadPressure(fixture("host"));
  ASSERT_TRUE(p) << p.error().message;
  ASSERT_TRUE(p->Cpu && p->Io && p->Memory);
  EXPECT_EQ(p->Cpu->SomeMicroseconds, 18234089u);
  EXPECT_EQ(p->Cpu->FullMicroseconds, 0u);
  EXPECT_EQ(p->Io->SomeMicroseconds, 8692672u);
  EXPECT_EQ(p->Io->FullMicroseconds, 8376989u);
  EXPECT_EQ(p->Memory->SomeMicroseconds, 1500000u);
  EXPECT_EQ(p->Memory->FullMicroseconds, 500u);

  // Older kernels give cpu no "full" line; lines of a kind not known yet are passed over.
  const auto some = ReadPressure(fixture("cpu_some_only"));
  ASSERT_TRUE(some) << some.error().message;
  ASSERT_TRUE(some->Cpu);
  EXPECT_EQ(some->Cpu->SomeMicroseconds, 25u);
  EXPECT_EQ(some->Cpu->FullMicroseconds, std::nullopt);
  EXPECT_FALSE(some->Io || some->Memory);
}

TEST(ReadPressure, MalformedLinesFail) {
  const struct {
    const char* name;
    std::string want;
  } cases[] = {
      {"no_total", "/pressure/io line 1: no total="},
      {"bad_total", R"(/pressure/memory line 1: parseUint: parsing "-3": invalid syntax)"},
      {"some_twice", "/pressure/cpu line 2: a second some"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto got = ReadPressure(fixture(c.name));
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message, fixture(c.name) + c.want);
  }
}

}  // namespace
}  // namespace app::metrics
