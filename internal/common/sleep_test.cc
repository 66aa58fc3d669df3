/*
 * Checks both results of the wait against the steady clock: true no sooner than the asked time,
 * false before it once a stop is requested.
 */
#include "internal/common/sleep.h"

#include <chrono>
#include <stop_token>
#include <thread>

#include <gtest/gtest.h>

namespace common {
namespace {

using namespace std::chrono_literals;

TEST(Sleep, WaitsTheWholeTimeWhenNotCancelled) {
  const auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(Sleep({}, 20ms));
  EXPECT_GE(std::chrono::steady_clock::now() - start, 20ms);
}

TEST(Sleep, EndsEarlyWhenCancelled) {
  // Long against the cancellation, yet a bound should it be missed.
  constexpr auto kLong = 30s;
  const auto start = std::chrono::steady_clock::now();
  std::stop_source already;
  already.request_stop();
  EXPECT_FALSE(Sleep(already.get_token(), kLong));

  std::stop_source later;
  // The stop may land before the wait begins or during it, and both must give false. Declared
  // after `later`, the thread joins before that source is destroyed.
  std::jthread canceller([&] { later.request_stop(); });
  EXPECT_FALSE(Sleep(later.get_token(), kLong));
  EXPECT_LT(std::chrono::steady_clock::now() - start, kLong);
}

}  // namespace
}  // namespace common
