/*
 * Calls uname itself and expects the collector to write one series with the same values as labels,
 * escaped by the same function and in the same order.
 */
#include <sys/utsname.h>

#include <string>

#include <gtest/gtest.h>

#include "internal/common/escaping.h"
#include "main/metrics/collectors/testing.h"

namespace app::metrics {
namespace {

TEST(UnameCollector, LabelsTheKernelsNames) {
  struct utsname u {};
  ASSERT_EQ(::uname(&u), 0);
  // The missing root does no harm, as the names come from the system call.
  const auto got = testing::RunCollector(FindCollector("uname")->collect, "/nonexistent");
  ASSERT_FALSE(got.error);
  std::string series = "node_uname_info{domainname=\"";
  common::AppendLabelValue(series, u.domainname);
  series += "\",machine=\"";
  common::AppendLabelValue(series, u.machine);
  series += "\",nodename=\"";
  common::AppendLabelValue(series, u.nodename);
  series += "\",release=\"";
  common::AppendLabelValue(series, u.release);
  // The system name is spelled out, which ties the test to Linux.
  series += "\",sysname=\"Linux\",version=\"";
  common::AppendLabelValue(series, u.version);
  series += "\"} 1\n";
  EXPECT_NE(got.text.find(series), std::string::npos) << got.text;
}

}  // namespace
}  // namespace app::metrics
