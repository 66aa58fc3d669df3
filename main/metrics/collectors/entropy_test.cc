/*
 * Checks the reader on fixture trees with both files, one, none and a malformed one, then the
 * collector's text for the complete tree.
 */
#include "main/metrics/collectors/entropy.h"

#include <gtest/gtest.h>

#include "main/metrics/collectors/testing.h"

namespace app::metrics {
namespace {

TEST(ReadEntropy, ReadsWhatIsThere) {
  const auto both = ReadEntropy(TESTDATA_DIR "/entropy/both/proc");
  ASSERT_TRUE(both) << both.error().message;
  EXPECT_EQ(both->AvailableBits, 256u);
  EXPECT_EQ(both->PoolSizeBits, 4096u);

  // A missing poolsize is no error and leaves the figure that was read intact.
  const auto one = ReadEntropy(TESTDATA_DIR "/entropy/avail_only/proc");
  ASSERT_TRUE(one);
  EXPECT_EQ(one->AvailableBits, 3u);
  EXPECT_EQ(one->PoolSizeBits, std::nullopt);

  const auto none = ReadEntropy(TESTDATA_DIR "/entropy/absent/proc");
  ASSERT_TRUE(none);
  EXPECT_EQ(none->AvailableBits, std::nullopt);

  // Present but malformed differs from absent: "-1" is refused as unsigned, and the message must
  // name the file. entropy_avail is read first, so its error is the one returned.
  const auto bad = ReadEntropy(TESTDATA_DIR "/entropy/not_number/proc");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message, TESTDATA_DIR
            "/entropy/not_number/proc/sys/kernel/random/entropy_avail: "
            R"(parseUint: parsing "-1": invalid syntax)");
}

TEST(EntropyCollector, WritesBothFigures) {
  const auto got =
      testing::RunCollector(FindCollector("entropy")->collect, testing::Tree("entropy", "both"));
  ASSERT_FALSE(got.error) << testing::ErrorText(got.error);
  EXPECT_EQ(testing::WithoutHelp(got.text), R"(# TYPE node_entropy_available_bits gauge
node_entropy_available_bits 256
# TYPE node_entropy_pool_size_bits gauge
node_entropy_pool_size_bits 4096
)");
}

}  // namespace
}  // namespace app::metrics
