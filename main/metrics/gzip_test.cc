#include "main/metrics/gzip.h"

#include <atomic>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "main/metrics/gzip_testing.h"

namespace app::metrics {
namespace {

TEST(PrefersGzip, ReadsTheQValues) {
  const struct {
    std::string_view accept;
    bool gzip;
  } cases[] = {
      {"", false},
      {"gzip", true},               // Prometheus
      {"gzip, deflate, br", true},  // browsers
      {"GZip", true},
      {"x-gzip", true},
      {"deflate, br", false},
      {"identity", false},
      {"*", true},
      {"*;q=0", false},
      {"gzip;q=0", false},
      {"gzip; q=0.000", false},
      {"gzip;q=0.001", true},
      {"gzip;Q=1.0", true},
      {"gzip;q=0.5, identity", false},       // identity preferred
      {"gzip;q=0.5", true},                  // identity has no preference of its own
      {"gzip;q=0.5, identity;q=0.5", true},  // a tie goes to the smaller answer
      {"gzip;q=0.5, *;q=0.9", false},        // identity is not listed: * speaks for it
      {"identity;q=0, *;q=0.1", true},
      {"*;q=0.3, gzip;q=0", false},  // the named entry wins over *
      {"gzip;q=2", false},           // malformed q: the element is ignored
      {"gzip;q=1.5", false},
      {"gzip;q=0.1234", false},
      {"gzip;q=", false},
      {"gzip;q=abc, *", true},
      {" , ,gzip ; q=0.8 ,", true},
      {"gzip;level=9", true},  // other parameters are passed over
      {"gzipx, xgzip", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.accept);
    EXPECT_EQ(PrefersGzip(c.accept), c.gzip);
  }
}

TEST(Gzip, DecodesToTheInputAtEveryLevel) {
  std::string text;
  for (int i = 0; i < 2000; ++i) {
    text += "node_cpu_seconds_total{cpu=\"" + std::to_string(i % 16) + "\",mode=\"idle\"} " +
            std::to_string(i * 7919) + "\n";
  }
  for (const int level : {1, 6, 9}) {
    SCOPED_TRACE(level);
    const std::string packed = Gzip(text, level).value_or("");
    // The gzip magic, deflate, and far smaller than the text.
    EXPECT_EQ(packed.substr(0, 3), std::string("\x1f\x8b\x08"));
    EXPECT_LT(packed.size(), text.size() / 4);
    EXPECT_EQ(testing::Gunzip(packed), text);
  }
  const std::string empty = Gzip("", kGzipLevel).value_or("");
  EXPECT_EQ(empty.substr(0, 3), std::string("\x1f\x8b\x08"));
  EXPECT_EQ(testing::Gunzip(empty), "");
}

// Compressors are kept and handed out again; scrapes on several workers share them.
TEST(Gzip, ConcurrentCompressionsDecode) {
  constexpr int kThreads = 4;
  std::vector<std::thread> threads;
  threads.reserve(kThreads);
  std::atomic<int> good{0};
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t, &good] {
      const std::string text(static_cast<std::size_t>(1000 + t), static_cast<char>('a' + t));
      for (int i = 0; i < 25; ++i) {
        const int level = i % 3 == 0 ? 6 : kGzipLevel;
        if (testing::Gunzip(Gzip(text, level).value_or("")) == text) ++good;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(good.load(), kThreads * 25);
}

}  // namespace
}  // namespace app::metrics
