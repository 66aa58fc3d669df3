/*
 * Checks the scrape, the collector table and the default filters. The scrape test runs two small
 * collectors of its own, one of which fails after writing, and compares the fixed parts of the
 * body and the log line exactly. The table test guards the order and the lookup that other code
 * builds on. The filter test puts one list of names through the hand-written filters and through
 * RE2 with the equivalent expressions, and both have to give the expected answer.
 */
#include "main/metrics/registry.h"

#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "internal/common/testing/pipe.h"
#include "main/metrics/pattern.h"
#include "main/output/version.h"

namespace app::metrics {
namespace {

std::expected<void, common::Error> good(Context& ctx) {
  ctx.out.Single({"hp_good", Type::kGauge, "Good."}, 1);
  return {};
}

// Writes a family before it fails, so that the test can tell a rollback from a collector that
// never wrote.
std::expected<void, common::Error> halfway(Context& ctx) {
  ctx.out.Single({"hp_half", Type::kGauge, "Written before the failure."}, 2);
  return std::unexpected(common::Error{common::ErrorKind::kParse, "broken"});
}

// Neither this nor kHalfway is in the real table. Scrape takes pointers to collectors, so a test
// can hand it its own, which read nothing from the host.
constexpr Collector kGood{"good", true, good, "get good failed:"};
constexpr Collector kHalfway{"halfway", true, halfway, "get halfway failed:"};

// A collector that fails prints its line and leaves nothing of itself; the others carry on, and
// each gets its success and duration.
TEST(Scrape, ReportsEachCollectorAndTakesBackAFailedOne) {
  common::testing::Pipe log;
  // The failing one goes first, so hp_good in the body shows that the scrape carried on after the
  // failure and that the rollback did not spoil later output.
  const Collector* run[] = {&kHalfway, &kGood};
  Settings settings;
  // Otherwise the process families would stand between hp_good and the durations, and the expected
  // head would no longer match.
  settings.exporter_metrics = false;
  const std::string body = Scrape(run, settings, log.w);
  // The line is the failure label, a space, the error's message and a newline; the collector that
  // succeeded adds nothing.
  EXPECT_EQ(log.Drain(), "get halfway failed: broken\n");
  // Stops just before the first duration, whose value differs from run to run. hp_good follows the
  // build info directly, which proves that hp_half is gone, header included.
  const std::string head =
      std::string(R"(# HELP hostpulse_build_info The hostpulse version serving, always 1.
# TYPE hostpulse_build_info gauge
hostpulse_build_info{version=")") +
      std::string(output::kVersion) + R"("} 1
# HELP hp_good Good.
# TYPE hp_good gauge
hp_good 1
# HELP node_scrape_collector_duration_seconds Seconds the collector took in this scrape.
# TYPE node_scrape_collector_duration_seconds gauge
node_scrape_collector_duration_seconds{collector="halfway"} )";
  EXPECT_EQ(body.substr(0, head.size()), head);
  // The leading newline ties the match to the start of a line, and the value is left out because
  // it varies.
  EXPECT_NE(body.find("\nnode_scrape_collector_duration_seconds{collector=\"good\"} "),
            std::string::npos);
  // Success values are fixed, so the end of the body can be compared whole. The rows are in the
  // order of `run`, the failed collector first with 0.
  const std::string tail =
      R"(# HELP node_scrape_collector_success Whether the collector succeeded in this scrape (1) or failed (0).
# TYPE node_scrape_collector_success gauge
node_scrape_collector_success{collector="halfway"} 0
node_scrape_collector_success{collector="good"} 1
)";
  // Has to stop the test: with a shorter body the subtraction below would wrap around and substr
  // would throw.
  ASSERT_GE(body.size(), tail.size());
  EXPECT_EQ(body.substr(body.size() - tail.size()), tail);
}

TEST(Collectors, AreSortedUniqueAndFound) {
  const auto all = Collectors();
  // An empty table would let the loop below pass without checking anything.
  ASSERT_FALSE(all.empty());
  for (std::size_t i = 0; i < all.size(); ++i) {
    SCOPED_TRACE(all[i].name);
    if (i > 0) {
      // Strictly less, so one comparison proves both the order and that no name occurs twice.
      EXPECT_LT(all[i - 1].name, all[i].name);
    }
    // Compares addresses: the lookup has to return the table's own element, not an equal one
    // elsewhere.
    EXPECT_EQ(FindCollector(all[i].name), &all[i]);
    // The scrape prints the error right after this label, so the ending is what makes the line
    // read "get ... failed: reason".
    EXPECT_TRUE(all[i].failure_label.ends_with("failed:"));
  }
  EXPECT_EQ(FindCollector("no_such_collector"), nullptr);
  for (const Collector* c : DefaultCollectors()) EXPECT_TRUE(c->on_by_default);
}

// The default filters against the expressions node exporter 1.5 has as Debian ships it.
TEST(Settings, DefaultFiltersKeepWhatNodeExporterKeeps) {
  // Has to outlive both tables below, which refer to its filters.
  const Settings s;
  const struct {
    // A reference, not a copy, for the loop at the end pairs a case with its expression by the
    // filter's address.
    const NameFilter& filter;
    std::string_view name;
    bool keep;
  } cases[] = {
      // ^/(dev|proc|run|sys|mnt|media|var/lib/docker/.+|var/lib/containers/storage/.+)($|/)
      {s.filesystem_mount_points, "/", true},
      {s.filesystem_mount_points, "/home", true},
      {s.filesystem_mount_points, "/dev", false},
      {s.filesystem_mount_points, "/dev/shm", false},
      {s.filesystem_mount_points, "/devices", true},
      {s.filesystem_mount_points, "/run/user/1000", false},
      {s.filesystem_mount_points, "/running", true},
      {s.filesystem_mount_points, "/sys/fs/cgroup", false},
      {s.filesystem_mount_points, "/mnt", false},
      {s.filesystem_mount_points, "/media/usb", false},
      {s.filesystem_mount_points, "/proc", false},
      {s.filesystem_mount_points, "/var/lib/docker", true},
      {s.filesystem_mount_points, "/var/lib/docker/", true},
      {s.filesystem_mount_points, "/var/lib/docker/overlay2/x/merged", false},
      {s.filesystem_mount_points, "/var/lib/containers/storage/overlay", false},
      {s.filesystem_mount_points, "/srv/dev", true},
      {s.filesystem_mount_points, "dev", true},
      // ^(autofs|binfmt_misc|bpf|cgroup2?|configfs|...|sysfs|tracefs)$
      {s.filesystem_fs_types, "ext4", true},
      {s.filesystem_fs_types, "tmpfs", true},
      {s.filesystem_fs_types, "fuse.sshfs", true},
      {s.filesystem_fs_types, "cgroup", false},
      {s.filesystem_fs_types, "cgroup2", false},
      {s.filesystem_fs_types, "cgroup3", true},
      {s.filesystem_fs_types, "overlay", false},
      {s.filesystem_fs_types, "proc", false},
      {s.filesystem_fs_types, "squashfs", false},
      {s.filesystem_fs_types, "fusectl", false},
      // ^(ram|loop|fd|(h|s|v|xv)d[a-z]|nvme\d+n\d+p)\d+$
      {s.diskstats_devices, "sda", true},
      {s.diskstats_devices, "sda1", false},
      {s.diskstats_devices, "vda15", false},
      {s.diskstats_devices, "xvdb2", false},
      {s.diskstats_devices, "sdaa1", true},
      {s.diskstats_devices, "loop0", false},
      {s.diskstats_devices, "loop", true},
      {s.diskstats_devices, "ram12", false},
      {s.diskstats_devices, "fd0", false},
      {s.diskstats_devices, "nvme0n1", true},
      {s.diskstats_devices, "nvme0n1p2", false},
      {s.diskstats_devices, "nvme0n1p", true},
      {s.diskstats_devices, "nvme0c0n1", true},
      {s.diskstats_devices, "dm-0", true},
      {s.diskstats_devices, "zram0", true},
      {s.diskstats_devices, "md127", true},
      {s.diskstats_devices, "mmcblk0p1", true},
      // ^lo$ and ^$
      {s.netdev_devices, "lo", false},
      {s.netdev_devices, "lo0", true},
      {s.netdev_devices, "eth0", true},
      {s.netclass_devices, "lo", true},
      {s.netclass_devices, "", false},
      // The netstat and vmstat fields: names kept, not names left out.
      {s.netstat_fields, "Tcp_InSegs", true},
      {s.netstat_fields, "Tcp_InErrs", true},
      {s.netstat_fields, "UdpLite_InErrors", true},
      {s.netstat_fields, "TcpExt_ListenOverflows", true},
      {s.netstat_fields, "TcpExt_SyncookiesSent", true},
      {s.netstat_fields, "TcpExt_TCPTimeouts", true},
      {s.netstat_fields, "TcpExt_TCPTimeoutsX", false},
      {s.netstat_fields, "Tcp_RtoMin", false},
      {s.netstat_fields, "Ip6_InOctets", true},
      {s.netstat_fields, "IpExt_OutOctets", true},
      {s.netstat_fields, "Ip_InOctets", false},
      {s.netstat_fields, "Icmp6_OutMsgs", true},
      {s.netstat_fields, "Udp6_NoPorts", true},
      {s.netstat_fields, "UdpLite_NoPorts", false},
      {s.vmstat_fields, "pgfault", true},
      {s.vmstat_fields, "pgmajfault", true},
      {s.vmstat_fields, "pgpgin", true},
      {s.vmstat_fields, "pswpout", true},
      {s.vmstat_fields, "oom_kill", true},
      {s.vmstat_fields, "nr_free_pages", false},
      {s.vmstat_fields, "thp_fault_alloc", false},
      {s.vmstat_fields, "pgfaul", false},
  };
  // The same names through RE2 and node exporter's expressions: the filters built without an
  // expression engine read the defaults as the flags' engine does.
  const struct {
    // Refers to the same member of s as the cases do; a copy would have another address, and no
    // case would ever reach RE2.
    const NameFilter& filter;
    const char* expression = nullptr;
    // The default suits the exclusion expressions. The netstat and vmstat entries list what to
    // keep and so say kKeep.
    OnMatch on_match = OnMatch::kDrop;
  } expressions[] = {
      {s.filesystem_mount_points,
       "^/(dev|proc|run|sys|mnt|media|var/lib/docker/.+|var/lib/containers/storage/.+)($|/)"},
      {s.filesystem_fs_types,
       "^(autofs|binfmt_misc|bpf|cgroup2?|configfs|debugfs|devpts|devtmpfs|fusectl|hugetlbfs|"
       "iso9660|mqueue|nsfs|overlay|proc|procfs|pstore|rpc_pipefs|securityfs|selinuxfs|squashfs|"
       "sysfs|tracefs)$"},
      {s.diskstats_devices, R"(^(ram|loop|fd|(h|s|v|xv)d[a-z]|nvme\d+n\d+p)\d+$)"},
      {s.netdev_devices, "^lo$"},
      {s.netclass_devices, "^$"},
      {s.netstat_fields,
       "^(.*_(InErrors|InErrs)|Ip_Forwarding|Ip(6|Ext)_(InOctets|OutOctets)|Icmp6?_(InMsgs|OutMsgs)|"
       "TcpExt_(Listen.*|Syncookies.*|TCPSynRetrans|TCPTimeouts)|Tcp_(ActiveOpens|InSegs|OutSegs|"
       "OutRsts|PassiveOpens|RetransSegs|CurrEstab)|Udp6?_(InDatagrams|OutDatagrams|NoPorts|"
       "RcvbufErrors|SndbufErrors))$",
       OnMatch::kKeep},
      {s.vmstat_fields, "^(oom_kill|pgpg|pswp|pg.*fault).*", OnMatch::kKeep},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The hand-written filter first, against the expected answer.
    EXPECT_EQ(c.filter(c.name), c.keep);
    for (const auto& e : expressions) {
      // Skips the expressions of the other filters. The std::function objects cannot be compared
      // with each other, but their addresses can.
      if (&e.filter != &c.filter) continue;
      const auto re = ExpressionFilter(e.expression, e.on_match);
      // Has to stop the test, as *re below may only be used when the expression compiled; RE2's
      // reason is printed.
      ASSERT_TRUE(re) << re.error().message;
      // Held to the same `keep` as the hand-written filter, so the two have to agree. "/devices"
      // does not match its expression and kDrop turns that into true; "pgfault" matches and kKeep
      // gives true as well.
      EXPECT_EQ((*re)(c.name), c.keep) << e.expression;
    }
  }
}

}  // namespace
}  // namespace app::metrics
