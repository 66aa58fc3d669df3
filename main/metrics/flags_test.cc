/*
 * Tests the collector flags from the argument list to the resulting configuration. Most cases go
 * through parse(), which runs Take over all arguments and then Finish, and compare the enabled
 * collectors, the error message or the decisions of a filter. The filters are tested by asking
 * them about names, since a compiled expression cannot be compared directly. One test calls Take
 * by itself to see what it leaves alone, another sets the built-in default filters against
 * compiled expressions, and the last reads the usage text.
 */
#include "main/metrics/flags.h"

#include <algorithm>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

namespace app::metrics {
namespace {

// The arguments as the command line hands them over: every one must be a collector flag.
std::expected<ScrapeConfig, common::Error> parse(std::vector<std::string_view> args) {
  // A new object for every call, since flags taken earlier would count as repeats.
  CollectorFlags flags;
  for (std::size_t i = 0; i < args.size(); ++i) {
    // Take moves `i` onto a value given as a separate argument, and the loop's own step then
    // passes it.
    const auto taken = flags.Take(args, i);
    if (!taken) return std::unexpected(taken.error());
    // Take answers false for an argument that is not its own. Here that becomes an error, so a
    // misspelt flag in a table fails its case and does not go unnoticed.
    if (!*taken)
      return std::unexpected(common::Error{common::ErrorKind::kParse, "not a collector flag"});
  }
  return flags.Finish();
}

// Keeps the order of config.enabled, so comparisons with the result check the order too.
std::vector<std::string_view> names(const ScrapeConfig& config) {
  std::vector<std::string_view> out;
  out.reserve(config.enabled.size());
  for (const Collector* c : config.enabled) out.push_back(c->name);
  return out;
}

// The default collectors in their order, less the one named. A name that is not on by default
// leaves the list whole, which is also what turning such a collector off must give.
std::vector<std::string_view> defaultsWithout(std::string_view name) {
  std::vector<std::string_view> out;
  for (const Collector* c : DefaultCollectors()) {
    if (c->name != name) out.push_back(c->name);
  }
  return out;
}

// Takes its cases from the registry, so a new collector is covered without a change here.
TEST(CollectorFlags, EveryCollectorOfTheRegistryHasItsSwitches) {
  for (const Collector& c : Collectors()) {
    SCOPED_TRACE(c.name);
    const std::string on = "--collector." + std::string(c.name);
    const std::string off = "--no-collector." + std::string(c.name);
    // With the defaults off, the one collector switched on must be the whole list, whether or not
    // it is on by default.
    const auto only = parse({"--collector.disable-defaults", on});
    ASSERT_TRUE(only) << only.error().message;
    EXPECT_EQ(names(*only), std::vector<std::string_view>{c.name});
    // For a collector that is off by default this changes nothing, and the switch must still be
    // accepted.
    const auto without = parse({off});
    ASSERT_TRUE(without) << without.error().message;
    EXPECT_EQ(names(*without), defaultsWithout(c.name));
  }
}

TEST(CollectorFlags, SwitchesAsNodeExporterTakesThem) {
  // The expected lists are in registry order, not in the order of the arguments: loadavg is
  // switched on before cpu in one case, yet cpu comes first.
  const struct {
    std::vector<std::string_view> args;
    std::vector<std::string_view> enabled;
  } cases[] = {
      {{}, defaultsWithout("")},
      {{"--collector.disable-defaults"}, {}},
      {{"--no-collector.disable-defaults"}, defaultsWithout("")},
      // Explicit switches win over disable-defaults wherever it stands.
      {{"--collector.disable-defaults", "--collector.loadavg", "--collector.cpu"},
       {"cpu", "loadavg"}},
      {{"--collector.uname", "--collector.disable-defaults"}, {"uname"}},
      {{"--no-collector.cpu", "--no-collector.textfile"},
       [] {
         // defaultsWithout leaves out one name, so the second one switched off is erased here.
         auto v = defaultsWithout("cpu");
         std::erase(v, "textfile");
         return v;
       }()},
      // node exporter's collectors that this service lacks may be turned off.
      {{"--no-collector.zfs", "--no-collector.systemd", "--no-collector.wifi"},
       defaultsWithout("")},
  };
  for (const auto& c : cases) {
    // Prints the arguments with any failure below, as the rows have no names.
    SCOPED_TRACE(::testing::PrintToString(c.args));
    const auto got = parse(c.args);
    ASSERT_TRUE(got) << got.error().message;
    // Compares whole vectors, so a collector listed twice or in the wrong place fails as well as
    // one missing.
    EXPECT_EQ(names(*got), c.enabled);
  }
}

TEST(CollectorFlags, RefusesWithTheReason) {
  // Messages are compared whole. Repeats, missing values and unknown collectors are refused by
  // Take; expressions that do not compile and pairs given together only by Finish. That is why the
  // case with the expression "(" can have a further valid flag after it and still report the
  // expression.
  const struct {
    std::vector<std::string_view> args;
    std::string_view message;
  } cases[] = {
      {{"--collector.nosuch"}, R"(unknown collector "nosuch" in "--collector.nosuch")"},
      {{"--no-collector.nosuch"}, R"(unknown collector "nosuch" in "--no-collector.nosuch")"},
      {{"--collector.zfs"}, "--collector.zfs: hostpulse has no zfs collector"},
      {{"--collector.cpu=false"},
       R"(--collector.cpu takes no value, but "--collector.cpu=false" gives one)"},
      {{"--collector.cpu", "--no-collector.cpu"}, "--collector.cpu is given twice"},
      {{"--collector.disable-defaults", "--collector.disable-defaults"},
       "--collector.disable-defaults is given twice"},
      {{"--collector.netdev.device-exclude"},
       "--collector.netdev.device-exclude needs a value (RE)"},
      {{"--collector.netdev.device-exclude=a", "--collector.netdev.device-exclude", "b"},
       "--collector.netdev.device-exclude is given twice"},
      // The earlier name is the same flag.
      {{"--collector.diskstats.ignored-devices=a", "--collector.diskstats.device-exclude=b"},
       "--collector.diskstats.device-exclude is given twice"},
      {{"--collector.netdev.device-exclude=(", "--no-collector.cpu"},
       R"(--collector.netdev.device-exclude "(": missing ): ()"},
      {{"--collector.filesystem.mount-points-exclude=a**"},
       R"(--collector.filesystem.mount-points-exclude "a**": bad repetition operator: **)"},
      {{"--collector.netclass.ignored-devices=(?<n>x)"},
       R"x(--collector.netclass.ignored-devices "(?<n>x)": invalid perl operator: (?<)x"},
      {{"--collector.netdev.device-include=eth", "--collector.netdev.device-exclude=lo"},
       "--collector.netdev.device-exclude and --collector.netdev.device-include cannot be given "
       "together"},
      {{"--collector.diskstats.device-include", "sd", "--collector.diskstats.device-exclude", "x"},
       "--collector.diskstats.device-exclude and --collector.diskstats.device-include cannot be "
       "given together"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    const auto got = parse(c.args);
    // Must stop the test here: reading error() of a result that holds a value is undefined.
    ASSERT_FALSE(got);
    // The text also pins which name is shown. A repeat typed partly under the earlier name is
    // reported under the current one, and for a pair the exclude flag comes first even when the
    // include was typed first.
    EXPECT_EQ(got.error().message, c.message);
  }
}

TEST(CollectorFlags, LeavesOtherArgumentsAlone) {
  // Near misses. A second dot after "collector." rules out a switch, "collector.cpu" lacks the
  // dashes, and a filter flag has no "no-" form. These must come back as not taken and not as
  // errors, so that another parser can have them.
  for (const std::string_view arg :
       {"--listen", "--collector.cpu.info", "--collector.cpu.guest", "--web.listen-address=:9100",
        "-h", "collector.cpu", "--no-collector.filesystem.fs-types-exclude"}) {
    SCOPED_TRACE(arg);
    CollectorFlags flags;
    // The second argument is there to be taken by mistake: a Take that treated the first as a
    // value flag would move `i` onto it.
    const std::vector<std::string_view> args{arg, "next"};
    std::size_t i = 0;
    const auto taken = flags.Take(args, i);
    // Checks that there was no error; the answer itself is the bool inside, tested next.
    ASSERT_TRUE(taken) << taken.error().message;
    EXPECT_FALSE(*taken);
    EXPECT_EQ(i, 0u);
  }
}

// Each filter flag, in both of node exporter's forms, against names it must keep and drop.
TEST(CollectorFlags, FiltersAsNodeExporterAppliesThem) {
  using Filter = NameFilter Settings::*;
  // A value given replaces the default expression and does not add to it: with ^/boot excluded,
  // /dev and /run/user/1000 are kept although the default drops them. An expression matches
  // anywhere unless anchored, so ^/boot also drops /bootstrap but keeps /srv/boot, while
  // ^/boot($|/) keeps /bootstrap.
  const struct {
    std::vector<std::string_view> args;
    // A pointer to the member of Settings that the flag should change, so one loop can test every
    // filter.
    Filter filter;
    std::vector<std::string_view> kept;
    // Either list may be empty, and then nothing is asserted for it. Both hold what the filter
    // decides, not what the expression matches, so an include and an exclude flag are read the
    // same way.
    std::vector<std::string_view> dropped;
  } cases[] = {
      {{"--collector.filesystem.mount-points-exclude=^/boot"},
       &Settings::filesystem_mount_points,
       {"/", "/dev", "/run/user/1000", "/srv/boot"},
       {"/boot", "/boot/efi", "/bootstrap"}},
      {{"--collector.filesystem.ignored-mount-points", "^/boot($|/)"},
       &Settings::filesystem_mount_points,
       {"/", "/dev", "/bootstrap"},
       {"/boot", "/boot/efi"}},
      // The empty expression matches every name, so every mount point is left out.
      {{"--collector.filesystem.mount-points-exclude="},
       &Settings::filesystem_mount_points,
       {},
       {"/", "/home"}},
      {{"--collector.filesystem.fs-types-exclude", "^(ext4|tmpfs)$"},
       &Settings::filesystem_fs_types,
       {"proc", "xfs", "ext4dev"},
       {"ext4", "tmpfs"}},
      {{"--collector.filesystem.ignored-fs-types=^x"},
       &Settings::filesystem_fs_types,
       {"ext4"},
       {"xfs"}},
      {{"--collector.diskstats.device-exclude=^sda$"},
       &Settings::diskstats_devices,
       {"sda1", "loop0", "nvme0n1"},
       {"sda"}},
      {{"--collector.diskstats.ignored-devices=^loop"},
       &Settings::diskstats_devices,
       {"sda", "sda1"},
       {"loop0"}},
      // Empty: no filter at all, partitions included.
      {{"--collector.diskstats.device-exclude="},
       &Settings::diskstats_devices,
       {"sda", "sda1", "loop0", "ram0"},
       {}},
      // An include replaces the default exclusion.
      {{"--collector.diskstats.device-include=^nvme"},
       &Settings::diskstats_devices,
       {"nvme0n1", "nvme0n1p1"},
       {"sda", "loop0"}},
      {{"--collector.netdev.device-exclude", "^(lo|docker[0-9]+)$"},
       &Settings::netdev_devices,
       {"eth0", "docker"},
       {"lo", "docker0"}},
      {{"--collector.netdev.device-exclude="}, &Settings::netdev_devices, {"lo", "eth0"}, {}},
      {{"--collector.netdev.device-include=^eth"},
       &Settings::netdev_devices,
       {"eth0", "eth1"},
       {"lo", "wlan0", "veth0"}},
      // An empty include sets nothing: the default exclusion stays.
      {{"--collector.netdev.device-include="}, &Settings::netdev_devices, {"eth0"}, {"lo"}},
      {{"--collector.netdev.device-include=", "--collector.netdev.device-exclude=^eth"},
       &Settings::netdev_devices,
       {"lo"},
       {"eth0"}},
      {{"--collector.netclass.ignored-devices=^(veth|br-)"},
       &Settings::netclass_devices,
       {"eth0", "lo"},
       {"veth1a2b", "br-1234"}},
      {{"--collector.netclass.ignored-devices="}, &Settings::netclass_devices, {}, {"eth0", "lo"}},
      {{"--collector.netstat.fields=^Tcp_"},
       &Settings::netstat_fields,
       {"Tcp_InSegs", "Tcp_RtoMin"},
       {"Udp_InErrors", "TcpExt_ListenDrops"}},
      {{"--collector.netstat.fields="}, &Settings::netstat_fields, {"Ip_DefaultTTL"}, {}},
      {{"--collector.vmstat.fields", "^nr_"},
       &Settings::vmstat_fields,
       {"nr_free_pages"},
       {"pgfault", "oom_kill"}},
      // Go's syntax: \d, non-greedy repeats, flags, anchors of the whole text.
      {{"--collector.netdev.device-exclude=(?i)^ETH\\d+?$"},
       &Settings::netdev_devices,
       {"eth", "eth0\n", "xeth0"},
       {"eth0", "Eth12"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    const auto got = parse(c.args);
    ASSERT_TRUE(got) << got.error().message;
    // Refers into `got`, which must stay alive while the filter is used.
    const NameFilter& filter = got->settings.*c.filter;
    // A filter returns true for a name to keep. The drop or keep sense of the flag was settled
    // when it was compiled, so no row needs to say which kind it is.
    for (const std::string_view name : c.kept) EXPECT_TRUE(filter(name)) << name;
    for (const std::string_view name : c.dropped) EXPECT_FALSE(filter(name)) << name;
  }
}

// The defaults are hand-written matchers; each must decide every name as RE2 decides node
// exporter's expression for it. The expression is given wrapped in a group, so the flag compiles
// it rather than taking the default, and both are asked about names built from the pieces the
// expressions turn on.
TEST(CollectorFlags, DefaultFiltersDecideAsTheirExpressions) {
  using Filter = NameFilter Settings::*;
  // The rows repeat the default expressions by hand. One changed in the flag table has to be
  // changed here too, or the built-in filter is compared with the wrong expression.
  const struct {
    // Without the leading "--", which is added when the argument is built.
    std::string_view flag;
    std::string_view expression;
    Filter filter;
    bool newlines = false;  // whether a name may hold one: only an unescaped mount point does
  } cases[] = {
      {"collector.filesystem.mount-points-exclude",
       "^/(dev|proc|run|sys|mnt|media|var/lib/docker/.+|var/lib/containers/storage/.+)($|/)",
       &Settings::filesystem_mount_points, true},
      {"collector.filesystem.fs-types-exclude",
       "^(autofs|binfmt_misc|bpf|cgroup2?|configfs|debugfs|devpts|devtmpfs|fusectl|hugetlbfs|"
       "iso9660|mqueue|nsfs|overlay|proc|procfs|pstore|rpc_pipefs|securityfs|selinuxfs|squashfs|"
       "sysfs|tracefs)$",
       &Settings::filesystem_fs_types},
      {"collector.diskstats.device-exclude", R"(^(ram|loop|fd|(h|s|v|xv)d[a-z]|nvme\d+n\d+p)\d+$)",
       &Settings::diskstats_devices},
      {"collector.netdev.device-exclude", "^lo$", &Settings::netdev_devices},
      {"collector.netclass.ignored-devices", "^$", &Settings::netclass_devices},
      {"collector.netstat.fields",
       "^(.*_(InErrors|InErrs)|Ip_Forwarding|Ip(6|Ext)_(InOctets|OutOctets)|Icmp6?_(InMsgs|OutMsgs)"
       "|"
       "TcpExt_(Listen.*|Syncookies.*|TCPSynRetrans|TCPTimeouts)|Tcp_(ActiveOpens|InSegs|OutSegs|"
       "OutRsts|PassiveOpens|RetransSegs|CurrEstab)|Udp6?_(InDatagrams|OutDatagrams|NoPorts|"
       "RcvbufErrors|SndbufErrors))$",
       &Settings::netstat_fields},
      {"collector.vmstat.fields", "^(oom_kill|pgpg|pswp|pg.*fault).*", &Settings::vmstat_fields},
  };
  // Names are made of three pieces each, chosen to fall on both sides of an expression. "/", "dev"
  // and "/" give "/dev/", which the mount-point default drops, while "/", "dev" and "x" give
  // "/devx", which it keeps. "xvd", "a" and "0" give the partition "xvda0", which the disk default
  // drops.
  constexpr std::string_view kPieces[] = {"",
                                          "/",
                                          "dev",
                                          "proc",
                                          "run",
                                          "sys",
                                          "mnt",
                                          "media",
                                          "var/lib/docker/",
                                          "var/lib/containers/storage/",
                                          "x",
                                          "cgroup",
                                          "2",
                                          "fs",
                                          "fusectl",
                                          "overlay",
                                          "tmpfs",
                                          "sd",
                                          "xvd",
                                          "nvme",
                                          "0",
                                          "n",
                                          "p",
                                          "a",
                                          "loop",
                                          "ram",
                                          "fd",
                                          "lo",
                                          "Tcp_",
                                          "TcpExt_",
                                          "Ip6_",
                                          "Icmp_",
                                          "Udp6_",
                                          "InSegs",
                                          "InErrs",
                                          "Listen",
                                          "Syncookies",
                                          "OutOctets",
                                          "NoPorts",
                                          "oom_kill",
                                          "pgpg",
                                          "pswp",
                                          "pg",
                                          "fault",
                                          "_",
                                          "\n"};
  // Holds 46 * 46 * 46 = 97336 names, some of them equal. It is built once, as every row uses the
  // same names; each further piece enlarges it by the cube.
  std::vector<std::string> corpus;
  for (std::string_view a : kPieces) {
    for (std::string_view b : kPieces) {
      for (std::string_view c : kPieces)
        corpus.push_back(std::string(a) + std::string(b) + std::string(c));
    }
  }
  // Settings as constructed, untouched by any flag, hold the built-in matchers.
  const Settings defaults;
  for (const auto& c : cases) {
    // The group leaves the meaning as it was but makes the text differ from the default, for
    // example (?:^lo$). Without it Finish would see the default and skip the compiling, and the
    // built-in filter would be compared with itself.
    const std::string arg = "--" + std::string(c.flag) + "=(?:" + std::string(c.expression) + ")";
    const auto config = parse({arg});
    ASSERT_TRUE(config.has_value()) << arg << ": " << config.error().message;
    // Refers into `config`, so the filter lives until the end of this round of the loop.
    const NameFilter& compiled = config->settings.*c.filter;
    const NameFilter& built_in = defaults.*c.filter;
    // Counts every difference, though only the first five are printed; a wrong matcher could
    // otherwise print thousands of lines.
    int differing = 0;
    for (const std::string& name : corpus) {
      if (!c.newlines && name.find('\n') != std::string::npos) continue;
      // The count goes up only when the two disagree, because && evaluates its right side only
      // then.
      if (compiled(name) != built_in(name) && ++differing <= 5) {
        ADD_FAILURE() << c.flag << ": \"" << name
                      << "\" kept by the expression: " << compiled(name);
      }
    }
    // Repeats the total, which tells how far apart the two are when the printed names stop at
    // five.
    EXPECT_EQ(differing, 0) << c.flag;
  }
}

TEST(CollectorFlags, SetsTheTextfileDirectoryAndTheExporterMetrics) {
  // With no arguments the directory and the exporter metrics keep their defaults, the state the
  // cases below depart from.
  const auto defaults = parse({});
  ASSERT_TRUE(defaults);
  EXPECT_EQ(defaults->settings.textfile_directory, "/var/lib/prometheus/node-exporter");
  EXPECT_TRUE(defaults->settings.exporter_metrics);
  EXPECT_FALSE(defaults->settings.textfile_directory_required);

  // A directory given must be there; the default may be absent.
  const struct {
    // An empty directory value counts as given: it replaces the default and is marked required,
    // unlike an empty device filter, which sets nothing. The two web switches differ only in
    // exporter_metrics and leave the directory alone.
    std::vector<std::string_view> args;
    std::string_view directory;
    bool required;
    bool exporter_metrics;
  } cases[] = {
      {{"--collector.textfile.directory=/srv/prom"}, "/srv/prom", true, true},
      {{"--collector.textfile.directory", "/srv/prom dir"}, "/srv/prom dir", true, true},
      {{"--collector.textfile.directory="}, "", true, true},
      {{"--web.disable-exporter-metrics"}, "/var/lib/prometheus/node-exporter", false, false},
      {{"--no-web.disable-exporter-metrics"}, "/var/lib/prometheus/node-exporter", false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    const auto got = parse(c.args);
    ASSERT_TRUE(got) << got.error().message;
    EXPECT_EQ(got->settings.textfile_directory, c.directory);
    EXPECT_EQ(got->settings.textfile_directory_required, c.required);
    EXPECT_EQ(got->settings.exporter_metrics, c.exporter_metrics);
  }
}

TEST(CollectorUsage, NamesEveryCollectorAndFilter) {
  const std::string usage = CollectorUsage();
  for (const Collector& c : Collectors()) {
    const std::string name(c.name);
    // The space before and the comma or line feed after tie the match to an entry of the wrapped
    // lists. A plain search for "netdev" would also be satisfied by the filter flag
    // --collector.netdev.device-exclude.
    EXPECT_TRUE(usage.find(" " + name + ",") != std::string::npos ||
                usage.find(" " + name + "\n") != std::string::npos)
        << name;
  }
  // The usage shows the kind of value after '=', here RE, as the table's row has it.
  EXPECT_NE(usage.find("--collector.netdev.device-exclude=RE"), std::string::npos);
  // The default is printed in quotes exactly as the table spells it, without escaping.
  EXPECT_NE(usage.find("(default \"^lo$\")"), std::string::npos);
  // The text must end its last line itself, so that whatever is printed after it starts on a new
  // one.
  EXPECT_TRUE(usage.ends_with("\n"));
}

}  // namespace
}  // namespace app::metrics
