/*
 * Turns command-line arguments into a ScrapeConfig in two stages. Take recognises one argument at
 * a time and records it: value flags by their index in kValueFlags, switches by collector name,
 * and both in one list that catches repeats. Finish then combines the records with the registry's
 * defaults and the table's fallbacks, and compiles the expressions that differ from the default.
 * Since nothing is resolved before Finish, the order of the arguments does not change the result.
 * CollectorUsage prints its help from the same table and registry.
 */
#include "main/metrics/flags.h"

#include <algorithm>
#include <cstdint>
#include <optional>

#include "internal/common/escaping.h"
#include "main/metrics/pattern.h"

namespace app::metrics {
namespace {

// What a value flag sets.
enum class Target : std::uint8_t {
  kMountPoints,
  kFsTypes,
  kDiskDevices,
  kNetdevDevices,
  kNetclassDevices,
  kNetstatFields,
  kVmstatFields,
  kTextfileDirectory,
  // Finish walks the targets from 0 to kLast, so this must name the last enumerator; one added
  // after it would be skipped.
  kLast = kTextfileDirectory,
};

// Two rows may share a target, as the exclude and include flags of a device filter do; Finish lets
// at most one of them apply. The row's index is what Take stores.
struct ValueFlag {
  std::string_view name;      // without the leading "--"
  std::string_view old_name;  // node exporter's earlier name, which it still takes, or empty
  Target target;
  // Whether a name that matches is kept or dropped. The textfile directory's row fills it in but
  // is never compiled.
  OnMatch on_match;
  // An empty value sets no filter at all, as node exporter's device filters take it; elsewhere
  // the empty expression is compiled, and matches every name.
  bool empty_sets_none;
  std::string_view fallback;  // the value when the flag is not given; empty for none
  std::string_view meta;
  std::string_view help;
};

// node exporter 1.5's defaults, as Debian ships it.
constexpr ValueFlag kValueFlags[] = {
    {"collector.filesystem.mount-points-exclude", "collector.filesystem.ignored-mount-points",
     Target::kMountPoints, OnMatch::kDrop, false,
     "^/(dev|proc|run|sys|mnt|media|var/lib/docker/.+|var/lib/containers/storage/.+)($|/)", "RE",
     "mount points left out"},
    {"collector.filesystem.fs-types-exclude", "collector.filesystem.ignored-fs-types",
     Target::kFsTypes, OnMatch::kDrop, false,
     "^(autofs|binfmt_misc|bpf|cgroup2?|configfs|debugfs|devpts|devtmpfs|fusectl|hugetlbfs|"
     "iso9660|mqueue|nsfs|overlay|proc|procfs|pstore|rpc_pipefs|securityfs|selinuxfs|squashfs|"
     "sysfs|tracefs)$",
     "RE", "file-system types left out"},
    {"collector.diskstats.device-exclude", "collector.diskstats.ignored-devices",
     Target::kDiskDevices, OnMatch::kDrop, true,
     R"(^(ram|loop|fd|(h|s|v|xv)d[a-z]|nvme\d+n\d+p)\d+$)", "RE", "disks left out"},
    {"collector.diskstats.device-include", "", Target::kDiskDevices, OnMatch::kKeep, true, "", "RE",
     "the only disks kept (instead of the exclusion)"},
    {"collector.netdev.device-exclude", "", Target::kNetdevDevices, OnMatch::kDrop, true, "^lo$",
     "RE", "interfaces left out of node_network_*_total"},
    {"collector.netdev.device-include", "", Target::kNetdevDevices, OnMatch::kKeep, true, "", "RE",
     "the only interfaces kept there (instead of the exclusion)"},
    {"collector.netclass.ignored-devices", "", Target::kNetclassDevices, OnMatch::kDrop, false,
     "^$", "RE", "interfaces left out of the sysfs families"},
    {"collector.netstat.fields", "", Target::kNetstatFields, OnMatch::kKeep, false,
     "^(.*_(InErrors|InErrs)|Ip_Forwarding|Ip(6|Ext)_(InOctets|OutOctets)|Icmp6?_(InMsgs|OutMsgs)|"
     "TcpExt_(Listen.*|Syncookies.*|TCPSynRetrans|TCPTimeouts)|Tcp_(ActiveOpens|InSegs|OutSegs|"
     "OutRsts|PassiveOpens|RetransSegs|CurrEstab)|Udp6?_(InDatagrams|OutDatagrams|NoPorts|"
     "RcvbufErrors|SndbufErrors))$",
     "RE", "the netstat, snmp and snmp6 counters kept, as Protocol_Counter"},
    {"collector.vmstat.fields", "", Target::kVmstatFields, OnMatch::kKeep, false,
     "^(oom_kill|pgpg|pswp|pg.*fault).*", "RE", "the vmstat counters kept"},
    {"collector.textfile.directory", "", Target::kTextfileDirectory, OnMatch::kKeep, false,
     kDefaultTextfileDirectory, "DIR", "the directory whose *.prom files are merged in"},
};

// node exporter's collectors that this service lacks: their --no- switch is taken and does
// nothing, so a node exporter command line that turns them off still starts; turning one on is
// refused. The registry's collectors are looked up first.
constexpr std::string_view kPeerCollectors[] = {
    "arp",        "bcache",    "bonding",    "btrfs",      "buddyinfo",     "cgroups",
    "conntrack",  "cpu",       "cpufreq",    "diskstats",  "dmi",           "drbd",
    "drm",        "edac",      "entropy",    "ethtool",    "fibrechannel",  "filefd",
    "filesystem", "hwmon",     "infiniband", "interrupts", "ipvs",          "ksmd",
    "lnstat",     "loadavg",   "logind",     "mdadm",      "meminfo",       "meminfo_numa",
    "mountstats", "netclass",  "netdev",     "netstat",    "network_route", "nfs",
    "nfsd",       "ntp",       "nvme",       "os",         "perf",          "powersupplyclass",
    "pressure",   "processes", "qdisc",      "rapl",       "runit",         "schedstat",
    "selinux",    "slabinfo",  "sockstat",   "softnet",    "stat",          "supervisord",
    "sysctl",     "systemd",   "tapestats",  "tcpstat",    "textfile",      "thermal_zone",
    "time",       "timex",     "udp_queues", "uname",      "vmstat",        "wifi",
    "xfs",        "zfs",       "zoneinfo",
};

// Both names are written without "--" and without "no-", the form Take has reduced an argument to
// when it compares them.
constexpr std::string_view kDisableDefaults = "collector.disable-defaults";
constexpr std::string_view kNoExporterMetrics = "web.disable-exporter-metrics";

std::string quoted(std::string_view text) {
  std::string out;
  common::AppendQuotedMessage(out, text);
  return out;
}

common::Error error(std::string text) {
  return common::Error{common::ErrorKind::kParse, std::move(text)};
}

// The filter for a target that no flag applies to, such as the disks after an empty device-exclude
// value.
bool keepAll(std::string_view) {
  return true;
}

// Returns a pointer into `s`, valid as long as `s` is, or null for the textfile directory, which
// is not a filter. Finish deals with that target before it calls this, and so uses the result
// unchecked.
NameFilter* filterOf(Settings& s, Target target) {
  switch (target) {
    case Target::kMountPoints:
      return &s.filesystem_mount_points;
    case Target::kFsTypes:
      return &s.filesystem_fs_types;
    case Target::kDiskDevices:
      return &s.diskstats_devices;
    case Target::kNetdevDevices:
      return &s.netdev_devices;
    case Target::kNetclassDevices:
      return &s.netclass_devices;
    case Target::kNetstatFields:
      return &s.netstat_fields;
    case Target::kVmstatFields:
      return &s.vmstat_fields;
    case Target::kTextfileDirectory:
      break;
  }
  return nullptr;
}

// Appends `words`, comma-separated, wrapped at 80 columns under a 22-column indent.
void appendWrapped(std::string& out, const std::vector<std::string_view>& words) {
  // The same indent as the description lines in CollectorUsage, so the names line up under them.
  constexpr std::size_t kIndent = 22;
  constexpr std::size_t kWidth = 80;
  if (words.empty()) {
    out += std::string(kIndent, ' ') + "(none)\n";
    return;
  }
  // Zero means that nothing is written yet; after the first word the column is at least kIndent.
  std::size_t column = 0;
  for (std::size_t i = 0; i < words.size(); ++i) {
    const std::string_view sep = i + 1 < words.size() ? "," : "";
    // Counts the space before the word and the comma after it. At column 70 a word of 8 letters
    // with its comma ends at 70 + 1 + 8 + 1 = 80 and stays; one of 9 letters starts a new line. A
    // word too long for any line is still written whole, on its own line.
    if (column == 0 || column + 1 + words[i].size() + sep.size() > kWidth) {
      if (column != 0) out += '\n';
      out.append(kIndent, ' ');
      column = kIndent;
    } else {
      out += ' ';
      ++column;
    }
    out += words[i];
    out += sep;
    column += words[i].size() + sep.size();
  }
  out += '\n';
}

}  // namespace

// Tries the value flags first and then the switches. A value flag has a second dot in its name,
// which a switch may not have, so the two groups do not overlap. `i` must be a valid index into
// `args`.
std::expected<bool, common::Error> CollectorFlags::Take(std::span<const std::string_view> args,
                                                        std::size_t& i) {
  const std::string_view arg = args[i];
  if (!arg.starts_with("--")) return false;
  const std::string_view body = arg.substr(2);
  // Splits at the first '=', so the value may itself contain one. Without any, `eq` is npos and
  // substr gives the whole body as the name.
  const auto eq = body.find('=');
  const std::string_view name = body.substr(0, eq);
  // Keeps "--flag=" apart from "--flag": the first has an empty value, the second has none and
  // looks to the next argument.
  const std::optional<std::string_view> inline_value =
      eq == std::string_view::npos ? std::nullopt : std::optional(body.substr(eq + 1));
  // Records a flag under its current name, or fails if it is there already. Success is returned as
  // true, so a caller can pass the result straight on as "taken".
  const auto once = [this](std::string_view flag) -> std::expected<bool, common::Error> {
    if (std::ranges::find(given_, flag) != given_.end()) {
      return std::unexpected(error("--" + std::string(flag) + " is given twice"));
    }
    given_.emplace_back(flag);
    return true;
  };

  for (std::size_t f = 0; f < std::size(kValueFlags); ++f) {
    const ValueFlag& flag = kValueFlags[f];
    // The test for an empty old_name matters: a bare "--" has an empty name, which would otherwise
    // equal the old_name of the first row that has none.
    if (name != flag.name && (flag.old_name.empty() || name != flag.old_name)) continue;
    std::string_view value;
    if (inline_value) {
      value = *inline_value;
    } else if (i + 1 < args.size()) {
      // The next argument is the value whatever it looks like, even if it begins with "--".
      // Advancing `i` makes the caller's loop step over it.
      value = args[++i];
    } else {
      return std::unexpected(
          error("--" + std::string(name) + " needs a value (" + std::string(flag.meta) + ")"));
    }
    // Recorded by flag.name and not by the spelling typed, so the earlier and the current name
    // together count as a repeat.
    if (auto first = once(flag.name); !first) return first;
    // Stores a copy of the value, so it does not depend on the caller's arguments when Finish
    // runs.
    values_.emplace_back(f, std::string(value));
    return true;
  }

  // "no-collector.cpu" becomes the flag "collector.cpu" with `on` false. Both forms share that
  // name, which is why giving both is a repeat.
  const bool on = !name.starts_with("no-");
  const std::string_view flag = on ? name : name.substr(3);
  // sizeof counts the terminating zero, so the search starts at offset 10, just past "collector.".
  // A further dot, as in "collector.cpu.info", means that it is not a switch, and the argument is
  // left to the caller.
  const bool is_switch = flag == kDisableDefaults || flag == kNoExporterMetrics ||
                         (flag.starts_with("collector.") &&
                          flag.find('.', sizeof "collector." - 1) == std::string_view::npos);
  if (!is_switch) return false;
  // Tested only once the name is known to be a switch, so an unrelated option with a value is
  // still passed back as not taken. Even "=true" is refused.
  if (inline_value) {
    return std::unexpected(
        error("--" + std::string(name) + " takes no value, but " + quoted(arg) + " gives one"));
  }
  // Must come before the collector lookup: the name has the shape of a collector switch and would
  // be reported there as the unknown collector "disable-defaults".
  if (flag == kDisableDefaults) {
    disable_defaults_ = on;
    return once(flag);
  }
  if (flag == kNoExporterMetrics) {
    no_exporter_metrics_ = on;
    return once(flag);
  }
  const std::string_view collector = flag.substr(sizeof "collector." - 1);
  if (FindCollector(collector) != nullptr) {
    if (auto first = once(flag); !first) return first;
    switches_.emplace_back(collector, on);
    return true;
  }
  if (std::ranges::find(kPeerCollectors, collector) == std::end(kPeerCollectors)) {
    return std::unexpected(error("unknown collector " + quoted(collector) + " in " + quoted(arg)));
  }
  if (on) {
    return std::unexpected(error("--" + std::string(flag) + ": hostpulse has no " +
                                 std::string(collector) + " collector"));
  }
  // Nothing to switch, but the flag is recorded all the same, so turning the same collector off
  // twice is refused like any other repeat.
  return once(flag);
}

// Only reads what Take gathered. First it settles the collectors, then, target by target, which
// value flag applies and what it sets.
std::expected<ScrapeConfig, common::Error> CollectorFlags::Finish() const {
  ScrapeConfig config;
  // A new ScrapeConfig already lists the default collectors; without this they would appear twice.
  config.enabled.clear();
  for (const Collector& c : Collectors()) {
    bool on = c.on_by_default && !disable_defaults_;
    // A switch given by name overrides both the collector's default and disable-defaults. `once`
    // lets through at most one per collector, so the order of the list does not matter.
    for (const auto& [name, value] : switches_) {
      if (name == c.name) on = value;
    }
    if (on) config.enabled.push_back(&c);
  }
  config.settings.exporter_metrics = !no_exporter_metrics_;

  // Null means that the flag was not given, which is different from a pointer to an empty value.
  // The pointer leads into values_.
  const auto given = [this](std::size_t f) -> const std::string* {
    for (const auto& [index, value] : values_) {
      if (index == f) return &value;
    }
    return nullptr;
  };
  for (auto t = std::uint8_t{0}; t <= static_cast<std::uint8_t>(Target::kLast); ++t) {
    const auto target = static_cast<Target>(t);
    // The flag whose value applies: the one given, or the one with a default that is not
    // overridden. A value that sets no filter (an empty device filter) leaves the other flag's.
    const ValueFlag* chosen = nullptr;
    // Views either the table's fallback or a string in values_; both outlast this function.
    std::string_view expression;
    bool chosen_given = false;
    for (std::size_t f = 0; f < std::size(kValueFlags); ++f) {
      const ValueFlag& flag = kValueFlags[f];
      if (flag.target != target) continue;
      const std::string* value = given(f);
      const std::string_view v = value != nullptr ? std::string_view(*value) : flag.fallback;
      // Skips a flag that has nothing to say: not given and without a default, or given empty
      // where that means no filter. An empty exclude value thus cancels its default too, since the
      // fallback is used only when no value is given. Elsewhere an empty value goes on and is
      // chosen.
      if (v.empty() && (value == nullptr || flag.empty_sets_none)) continue;
      // An error only when both values come from the command line. The message names the flags in
      // table order, whichever was typed first.
      if (chosen != nullptr && chosen_given && value != nullptr) {
        return std::unexpected(error("--" + std::string(chosen->name) + " and --" +
                                     std::string(flag.name) + " cannot be given together"));
      }
      // An include given replaces the default exclusion, and the other way round.
      if (chosen != nullptr && chosen_given) continue;
      // Reached when nothing is chosen yet or only a default is. With an include of ^nvme for
      // disks, the exclude row is chosen first by its fallback, then the include row replaces it
      // and chosen_given becomes true, so the default exclusion is gone.
      chosen = &flag;
      expression = v;
      chosen_given = value != nullptr;
    }
    if (target == Target::kTextfileDirectory) {
      if (chosen != nullptr) {
        config.settings.textfile_directory = expression;
        // Set for any directory given, even one equal to the default.
        config.settings.textfile_directory_required = chosen_given;
      }
      continue;
    }
    NameFilter* filter = filterOf(config.settings, target);
    // No row applies, so the default matcher already in the settings has to be replaced or it
    // would go on dropping names.
    if (chosen == nullptr) {
      *filter = keepAll;
      continue;
    }
    // The defaults are already in place, read without an expression engine.
    if (expression == chosen->fallback) continue;
    // Reached only when the text differs from the row's default. The comparison is by spelling, so
    // an equivalent expression written differently is compiled.
    auto compiled = ExpressionFilter(expression, chosen->on_match);
    if (!compiled) {
      // Names the flag by its current name, even if the earlier one was typed.
      return std::unexpected(error("--" + std::string(chosen->name) + " " + quoted(expression) +
                                   ": " + compiled.error().message));
    }
    *filter = std::move(*compiled);
  }
  return config;
}

// Lists the registry's collectors in two groups by their default, then a line pair for each value
// flag. The earlier names of flags are accepted by Take but not shown here.
std::string CollectorUsage() {
  std::vector<std::string_view> on;
  std::vector<std::string_view> off;
  for (const Collector& c : Collectors()) (c.on_by_default ? on : off).push_back(c.name);
  std::string out = "GET /metrics, with node exporter's flags (--flag=VALUE or --flag VALUE):\n";
  out += "  --collector.NAME, --no-collector.NAME\n";
  out += "                      run collector NAME or not. On unless turned off:\n";
  appendWrapped(out, on);
  out += "                      Off unless turned on:\n";
  appendWrapped(out, off);
  out += "  --collector.disable-defaults\n";
  out += "                      every collector off unless turned on\n";
  for (const ValueFlag& flag : kValueFlags) {
    out += "  --";
    out += flag.name;
    out += '=';
    out += flag.meta;
    out += "\n                      ";
    out += flag.help;
    if (!flag.fallback.empty()) {
      // Appended in pieces that end at word boundaries: a literal the compiler stores as 8-byte
      // immediates would leave "defaul" beside an instruction byte in the binary, which
      // lintian's spelling check flags.
      out += " (";
      out += "default \"";
      out += flag.fallback;
      out += "\")";
    }
    out += '\n';
  }
  out += "  --web.disable-exporter-metrics\n";
  out += "                      leave out process_* and hostpulse's own counters\n";
  return out;
}

}  // namespace app::metrics
