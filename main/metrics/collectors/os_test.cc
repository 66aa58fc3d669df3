/*
 * Runs the os collector over small fixture trees and compares everything it writes, HELP and TYPE
 * lines included, with the expected text. Each case looks the collector up by name, so its
 * registration is tested along with its parsing.
 */
#include <string>

#include <gtest/gtest.h>

#include "main/metrics/collectors/testing.h"

namespace app::metrics {
namespace {

using testing::RunCollector;
using testing::Tree;

Collect os() {
  return FindCollector("os")->collect;
}

// The trees cover the main path, the fallback to usr/lib, and the quoting rules.
TEST(OsCollector, LabelsTheReleaseFields) {
  const struct {
    const char* tree;
    // What follows the shared node_os_info header: its sample, then the whole node_os_version
    // family where the version starts with a digit.
    std::string want;
  } cases[] = {
      {"debian",
       "node_os_info{build_id=\"\",id=\"debian\",id_like=\"\",image_id=\"\",image_version=\"\","
       "name=\"Debian GNU/Linux\",pretty_name=\"Debian GNU/Linux 12 (bookworm)\",variant=\"\","
       "variant_id=\"\",version=\"12 (bookworm)\",version_codename=\"bookworm\","
       "version_id=\"12\"} 1\n"
       "# HELP node_os_version The distribution's version as a number (VERSION_ID's leading "
       "digits).\n"
       "# TYPE node_os_version gauge\n"
       "node_os_version{id=\"debian\",id_like=\"\",name=\"Debian GNU/Linux\"} 12\n"},
      {"usr_lib_only",
       "node_os_info{build_id=\"\",id=\"ubuntu\",id_like=\"debian\",image_id=\"\","
       "image_version=\"\",name=\"Ubuntu\",pretty_name=\"\",variant=\"\",variant_id=\"\","
       "version=\"\",version_codename=\"\",version_id=\"22.04\"} 1\n"
       "# HELP node_os_version The distribution's version as a number (VERSION_ID's leading "
       "digits).\n"
       "# TYPE node_os_version gauge\n"
       "node_os_version{id=\"ubuntu\",id_like=\"debian\",name=\"Ubuntu\"} 22.04\n"},
      // Quotes as the shell reads them; a version without digits leaves node_os_version out.
      {"quoting",
       "node_os_info{build_id=\"\",id=\"x\",id_like=\"\",image_id=\"\",image_version=\"\","
       "name=\"Single \\\"quoted\\\"\",pretty_name=\"Say \\\"hi\\\" \\\\ $HOME\","
       "variant=\"bare\\\"word\",variant_id=\"\",version=\"\",version_codename=\"\","
       "version_id=\"rolling\"} 1\n"},
  };
  const std::string head =
      "# HELP node_os_info The distribution's os-release fields as labels, always 1.\n"
      "# TYPE node_os_info gauge\n";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.tree);
    const auto got = RunCollector(os(), Tree("os", c.tree));
    ASSERT_FALSE(got.error) << got.Why();
    // The full text is compared, so the quoting case also proves that "rolling" leaves no
    // node_os_version header behind.
    EXPECT_EQ(got.text, head + c.want);
  }
}

// With neither os-release path present the collector returns success before it begins a family, so
// even the header is missing.
TEST(OsCollector, WithoutOsReleaseWritesNothing) {
  const auto got = RunCollector(os(), Tree("os", "none"));
  ASSERT_FALSE(got.error);
  EXPECT_EQ(got.text, "");
}

}  // namespace
}  // namespace app::metrics
