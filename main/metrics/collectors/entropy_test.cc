#include "main/metrics/collectors/entropy.h"

#include <gtest/gtest.h>

namespace app::metrics {
namespace {

TEST(ReadEntropy, ReadsWhatIsThere) {
  const auto both = ReadEntropy(TESTDATA_DIR "/entropy/both");
  ASSERT_TRUE(both) << both.error().message;
  EXPECT_EQ(both->AvailableBits, 256u);
  EXPECT_EQ(both->PoolSizeBits, 4096u);

  const auto one = ReadEntropy(TESTDATA_DIR "/entropy/avail_only");
  ASSERT_TRUE(one);
  EXPECT_EQ(one->AvailableBits, 3u);
  EXPECT_EQ(one->PoolSizeBits, std::nullopt);

  const auto none = ReadEntropy(TESTDATA_DIR "/entropy/absent");
  ASSERT_TRUE(none);
  EXPECT_EQ(none->AvailableBits, std::nullopt);

  const auto bad = ReadEntropy(TESTDATA_DIR "/entropy/not_number");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message,
            TESTDATA_DIR "/entropy/not_number/sys/kernel/random/entropy_avail: "
                         R"(parseUint: parsing "-1": invalid syntax)");
}

}  // namespace
}  // namespace app::metrics
