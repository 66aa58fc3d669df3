#include <sys/utsname.h>

#include <string>

#include <gtest/gtest.h>

#include "main/metrics/collectors/testing.h"

namespace app::metrics {
namespace {

TEST(UnameCollector, LabelsTheKernelsNames) {
  struct utsname u {};
  ASSERT_EQ(::uname(&u), 0);
  const auto got = testing::RunCollector(FindCollector("uname")->collect, "/nonexistent");
  ASSERT_FALSE(got.error);
  std::string series = "node_uname_info{domainname=\"";
  AppendLabelValue(series, u.domainname);
  series += "\",machine=\"";
  AppendLabelValue(series, u.machine);
  series += "\",nodename=\"";
  AppendLabelValue(series, u.nodename);
  series += "\",release=\"";
  AppendLabelValue(series, u.release);
  series += "\",sysname=\"Linux\",version=\"";
  AppendLabelValue(series, u.version);
  series += "\"} 1\n";
  EXPECT_NE(got.text.find(series), std::string::npos) << got.text;
}

}  // namespace
}  // namespace app::metrics
