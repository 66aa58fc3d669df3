/*
 * Pins the exact text MarshalStatus produces, so a moved key, an extra space or a different number
 * form fails a comparison. Whole documents are compared for default and filled-in snapshots, the
 * cpu member alone for number forms, and the message for NaN and the infinities. kZeroDocument is
 * shared by the tests that leave the written fields at their defaults.
 */
#include "main/status/status.h"

#include <array>
#include <chrono>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>

#include <gtest/gtest.h>

namespace app::status {
namespace {

constexpr const char* kZeroDocument =
    R"({"cpu":0,"mem":{"current":0,"total":0},"swap":{"current":0,"total":0},)"
    R"("disk":{"current":0,"total":0},"uptime":0,"loads":null,"tcpCount":0,"udpCount":0,)"
    R"("netIO":{"up":0,"down":0},"netTraffic":{"sent":0,"recv":0,"sentM":0,"recvM":0}})";

TEST(MarshalStatus, FreshStatusIsAllZeroWithNullLoads) {
  const auto doc = MarshalStatus(Status{});
  ASSERT_TRUE(doc.has_value()) << doc.error().message;
  EXPECT_EQ(*doc, kZeroDocument);
}

TEST(MarshalStatus, WritesEveryMemberInOrder) {
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  Status s;
  // Set so that the exact match below would fail if the time were ever written.
  s.T = std::chrono::steady_clock::now();
  // A third has no exact double, so the expected 33.333333333333336 also pins how many digits are
  // written.
  s.Cpu = 100.0 / 3;
  s.Mem = {8246337208, 16697823232};
  // The largest value has 20 digits and fits neither a signed 64-bit integer nor a double exactly,
  // so a detour through either type would show.
  s.Swap = {0, kMax};
  s.Disk = {41263, 959122};
  s.Uptime = 1234567;
  // Covers both number forms: 0.52 stays plain, while 1e-7 and 1e+21 take an exponent, signed when
  // positive and not zero-padded.
  s.Loads = {{0.52, 1e-7, 1e21}};
  s.NetIO = {100, kMax};
  s.NetTraffic = {734003200, 734003199, 700, 699};
  const auto doc = MarshalStatus(s);
  ASSERT_TRUE(doc.has_value()) << doc.error().message;
  EXPECT_EQ(*doc, R"({"cpu":33.333333333333336,"mem":{"current":8246337208,"total":16697823232},)"
                  R"("swap":{"current":0,"total":18446744073709551615},)"
                  R"("disk":{"current":41263,"total":959122},"uptime":1234567,)"
                  R"("loads":[0.52,1e-7,1e+21],"tcpCount":0,"udpCount":0,)"
                  R"("netIO":{"up":100,"down":18446744073709551615},)"
                  R"("netTraffic":{"sent":734003200,"recv":734003199,"sentM":700,"recvM":699}})");
}

// Negative zero keeps its sign, and 0.000001 is still plain decimal although 1e-7 is not.
TEST(MarshalStatus, CpuNumberForms) {
  const struct {
    double cpu;
    const char* want;
  } cases[] = {{100, "100"}, {12.5, "12.5"}, {-0.0, "-0"}, {0.000001, "0.000001"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    Status s;
    s.Cpu = c.cpu;
    const auto doc = MarshalStatus(s);
    ASSERT_TRUE(doc.has_value());
    // The first comma ends the cpu member, since a number holds none: for 12.5 the text compared
    // is {"cpu":12.5.
    EXPECT_EQ(doc->substr(0, doc->find(',')), std::string("{\"cpu\":") + c.want);
  }
}

TEST(MarshalStatus, IgnoresTheSnapshotInstant) {
  Status s;
  s.T = std::chrono::steady_clock::time_point(std::chrono::hours(1000));
  const auto doc = MarshalStatus(s);
  ASSERT_TRUE(doc.has_value());
  EXPECT_EQ(*doc, kZeroDocument);
}

TEST(MarshalStatus, NonFiniteCpuOrLoadFails) {
  constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
  constexpr double kInf = std::numeric_limits<double>::infinity();
  const struct {
    const char* name = "";
    double cpu = 0;
    std::optional<std::array<double, 3>> loads;
    const char* want = "";
  } cases[] = {
      {"nan cpu", kNaN, std::nullopt, "json: unsupported value: NaN"},
      {"inf cpu", kInf, std::nullopt, "json: unsupported value: +Inf"},
      {"-inf first load", 1, std::array{-kInf, 1.0, 1.0}, "json: unsupported value: -Inf"},
      {"nan last load", 1, std::array{1.0, 1.0, kNaN}, "json: unsupported value: NaN"},
      {"cpu is checked before loads", -kInf, std::array{kNaN, 1.0, 1.0},
       "json: unsupported value: -Inf"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Status s;
    s.Cpu = c.cpu;
    s.Loads = c.loads;
    const auto doc = MarshalStatus(s);
    ASSERT_FALSE(doc.has_value());
    EXPECT_EQ(doc.error().message, c.want);
  }
}

}  // namespace
}  // namespace app::status
