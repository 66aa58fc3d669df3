#include "main/metrics/scrape.h"

#include <unistd.h>

#include <charconv>
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <utility>

#include "internal/common/env.h"
#include "internal/common/escaping.h"
#include "internal/common/text.h"
#include "main/output/stdout.h"
#include "main/output/version.h"
#include "mem/meminfo.h"

namespace app::metrics {
namespace {

struct Family {
  std::string_view name;
  std::string_view type;
  std::string_view help;
};

void appendHeader(std::string& out, std::string_view name, std::string_view type,
                  std::string_view help) {
  out += "# HELP ";
  out += name;
  out += ' ';
  out += help;
  out += "\n# TYPE ";
  out += name;
  out += ' ';
  out += type;
  out += '\n';
}

void appendHeader(std::string& out, const Family& f) {
  appendHeader(out, f.name, f.type, f.help);
}

// Shortest text that reads back as the same double; the format spells the specials its own way.
void appendDouble(std::string& out, double v) {
  if (std::isnan(v)) {
    out += "NaN";
  } else if (std::isinf(v)) {
    out += v > 0 ? "+Inf" : "-Inf";
  } else {
    char buf[32];
    const auto r = std::to_chars(buf, buf + sizeof buf, v);
    out.append(buf, r.ptr);
  }
}

// name{l1="v1",l2="v2"}, without the value. `labels` pairs up names and values.
void appendSeries(std::string& out, std::string_view name,
                  std::initializer_list<std::pair<std::string_view, std::string_view>> labels) {
  out += name;
  if (labels.size() == 0) return;
  out += '{';
  bool first = true;
  for (const auto& [label, value] : labels) {
    if (!first) out += ',';
    first = false;
    out += label;
    out += "=\"";
    common::AppendLabelValue(out, value);
    out += '"';
  }
  out += '}';
}

// A character a metric name may hold after its first (which the prefix node_memory_ supplies).
bool metricNameChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
         c == ':';
}

// MeminfoMetricKey, appended to `out`.
void appendMeminfoKey(std::string& out, std::string_view key) {
  // node exporter's rule: "(inner)" becomes "_inner", from the first "(" to the last ")".
  const auto open = key.find('(');
  const auto close = key.rfind(')');
  const auto put = [&](std::string_view part) {
    for (const char c : part) out += metricNameChar(c) ? c : '_';
  };
  if (open != std::string_view::npos && close != std::string_view::npos && close > open) {
    put(key.substr(0, open));
    out += '_';
    put(key.substr(open + 1, close - open - 1));
    put(key.substr(close + 1));
  } else {
    put(key);
  }
}

// Seconds that the stat file counted in ticks of 1/100 s, as the shortest decimal would spell
// them ("1234.5"), without the general double formatting, which would be most of a scrape's own
// work (bench/README.md). Anything else takes the general path.
void appendSeconds(std::string& out, double seconds) {
  static const long kHz = ::sysconf(_SC_CLK_TCK);
  // Below 2^40 s a double resolves far finer than 1/100 s, so no shorter decimal is as close.
  if (kHz == 100 && seconds >= 0 && seconds < 0x1p40) {
    const auto ticks = static_cast<std::uint64_t>(std::llround(seconds * 100));
    if (static_cast<double>(ticks) / 100 == seconds) {
      common::AppendDecimal(out, ticks / 100);
      const auto hundredths = static_cast<unsigned>(ticks % 100);
      if (hundredths != 0) {
        out += '.';
        out += static_cast<char>('0' + hundredths / 10);
        if (hundredths % 10 != 0) out += static_cast<char>('0' + hundredths % 10);
      }
      return;
    }
  }
  appendDouble(out, seconds);
}

// --- cpu ---------------------------------------------------------------------------------------

// Each record with its label value escaped, the first of any that escape alike: one series set
// per label, even when a malformed file names a CPU or an interface twice.
template <class T, class Name>
std::vector<std::pair<std::string, const T*>> uniqueLabels(const std::vector<T>& records,
                                                           Name name) {
  std::vector<std::pair<std::string, const T*>> out;
  out.reserve(records.size());
  for (const T& r : records) {
    std::string label;
    common::AppendLabelValue(label, name(r));
    bool seen = false;
    for (const auto& [l, _] : out) seen = seen || l == label;
    if (!seen) out.emplace_back(std::move(label), &r);
  }
  return out;
}

// name{<label>="<escaped>"[,mode="<mode>"]} value
void appendRow(std::string& out, std::string_view name, std::string_view label,
               std::string_view escaped, std::string_view mode) {
  out += name;
  out += '{';
  out += label;
  out += "=\"";
  out += escaped;
  if (!mode.empty()) {
    out += "\",mode=\"";
    out += mode;
  }
  out += "\"} ";
}

// What a collector gives back: nothing, or the error its failure line carries. A collector that
// fails has written nothing.
using Collected = std::expected<void, common::Error>;

Collected scrapeCPU(std::string& out, const MetricsSources& sources) {
  // The raw times, not the busy percentage: that reader replaces the times GET / compares with.
  const auto times = sources.Times(/*percpu=*/true);
  if (!times || times->empty()) {
    return std::unexpected(times ? common::Error{common::ErrorKind::kParse,
                                                 "no cpu lines in " + common::HostProc({"stat"})}
                                 : times.error());
  }
  const auto cpus = uniqueLabels(*times, [](const cpu::TimesStat& t) {
    std::string_view name = t.CPU;
    if (name.starts_with("cpu")) name.remove_prefix(3);
    return name;
  });
  appendHeader(out, "node_cpu_seconds_total", "counter",
               "Seconds the CPUs spent in each mode, from the stat file.");
  for (const auto& [label, t] : cpus) {
    const std::pair<std::string_view, double> modes[] = {
        {"idle", t->Idle},       {"iowait", t->Iowait}, {"irq", t->Irq},       {"nice", t->Nice},
        {"softirq", t->Softirq}, {"steal", t->Steal},   {"system", t->System}, {"user", t->User},
    };
    for (const auto& [mode, seconds] : modes) {
      appendRow(out, "node_cpu_seconds_total", "cpu", label, mode);
      appendSeconds(out, seconds);
      out += '\n';
    }
  }
  appendHeader(out, "node_cpu_guest_seconds_total", "counter",
               "Seconds the CPUs spent running guests' virtual CPUs (also counted in user and "
               "nice).");
  for (const auto& [label, t] : cpus) {
    const std::pair<std::string_view, double> modes[] = {{"nice", t->GuestNice},
                                                         {"user", t->Guest}};
    for (const auto& [mode, seconds] : modes) {
      appendRow(out, "node_cpu_guest_seconds_total", "cpu", label, mode);
      appendSeconds(out, seconds);
      out += '\n';
    }
  }
  return {};
}

// --- meminfo -----------------------------------------------------------------------------------

// The header and name of each family as the last scrape of one worker thread wrote them: the
// kernel gives the same keys in the same order every time, so a scrape only formats numbers.
struct MeminfoState {
  struct Family {
    std::string key;
    bool bytes = false;
    std::string head;  // "# HELP ...\n# TYPE ... gauge\nnode_memory_..._bytes "
  };
  std::string path;
  std::vector<Family> families;
};

// Every line of meminfo, "Key: value" or "Key: value kB", as node_memory_<Key>[_bytes], read
// as the memory reader reads it: a line that fails GET / (a value of a key it reads that is not
// a number) fails the whole reading here too, for a half-filled memory picture would mislead more
// than none. Other lines whose value is not a number are skipped, as GET / skips them.
Collected scrapeMeminfo(std::string& out, const MetricsSources&) {
  thread_local MeminfoState state;
  mem::MeminfoReader reader;
  if (state.path != reader.Path()) {
    state.families.clear();
    state.path = reader.Path();
  }
  // Written straight into `out`, and taken back if the reading fails.
  const std::size_t start = out.size();
  const auto fail = [&](const common::Error& error) -> Collected {
    out.resize(start);
    state.families.clear();
    return std::unexpected(error);
  };
  std::size_t index = 0;  // into state.families
  mem::MeminfoEntry entry;
  // A key that is empty names no metric.
  while (reader.Next(entry, [](std::string_view key) { return !key.empty(); })) {
    const auto value = reader.Value(entry);
    if (!value) {
      if (mem::IsMemoryKey(entry.Key)) return fail(value.error());
      continue;
    }
    const bool bytes = value->Kilobytes;
    auto& families = state.families;
    if (index == families.size() || families[index].key != entry.Key ||
        families[index].bytes != bytes) {
      // Not as last time: name this family afresh, and everything after it.
      families.resize(index);
      std::string name = "node_memory_";
      appendMeminfoKey(name, entry.Key);
      if (bytes) name += "_bytes";
      bool duplicate = false;  // a family may appear once; the kernel never repeats a key
      for (const auto& f : families) {
        duplicate = duplicate || std::string_view(f.head).ends_with("\n" + name + " ");
      }
      if (duplicate) continue;
      MeminfoState::Family f{std::string(entry.Key), bytes, "# HELP "};
      f.head += name;
      f.head += " Field ";
      common::AppendHelpText(f.head, entry.Key);
      f.head += bytes ? " of meminfo, in bytes.\n# TYPE " : " of meminfo.\n# TYPE ";
      f.head += name;
      f.head += " gauge\n";
      f.head += name;
      f.head += ' ';
      families.push_back(std::move(f));
    }
    out += families[index].head;
    ++index;
    if (bytes && value->Number > std::numeric_limits<std::uint64_t>::max() / 1024) {
      appendDouble(out, static_cast<double>(value->Number) * 1024.0);
    } else {
      common::AppendDecimal(out, bytes ? value->Number * 1024 : value->Number);
    }
    out += '\n';
  }
  if (const auto& failure = reader.Failure()) return fail(*failure);
  return {};
}

// --- loadavg -----------------------------------------------------------------------------------

Collected scrapeLoad(std::string& out, const MetricsSources& sources) {
  const auto avg = sources.Avg();
  if (!avg) return std::unexpected(avg.error());
  const Family families[] = {
      {"node_load1", "gauge", "1-minute load average."},
      {"node_load5", "gauge", "5-minute load average."},
      {"node_load15", "gauge", "15-minute load average."},
  };
  const double values[] = {avg->Load1, avg->Load5, avg->Load15};
  for (int i = 0; i < 3; ++i) {
    appendHeader(out, families[i]);
    out += families[i].name;
    out += ' ';
    appendDouble(out, values[i]);
    out += '\n';
  }
  return {};
}

// --- filesystem --------------------------------------------------------------------------------

Collected scrapeFilesystem(std::string& out, const MetricsSources& sources) {
  const auto space = sources.Space("/");
  if (!space) return std::unexpected(space.error());
  // Labels only: without them the figures still hold.
  const disk::MountStat mount = disk::RootMount().value_or(disk::MountStat{});
  const std::pair<Family, std::uint64_t> rows[] = {
      {{"node_filesystem_size_bytes", "gauge", "Size of the file system in bytes."},
       space->SizeBytes},
      {{"node_filesystem_free_bytes", "gauge", "Free space of the file system in bytes."},
       space->FreeBytes},
      {{"node_filesystem_avail_bytes", "gauge",
        "Space of the file system available to unprivileged users, in bytes."},
       space->AvailBytes},
      {{"node_filesystem_files", "gauge", "Inodes of the file system."}, space->Files},
      {{"node_filesystem_files_free", "gauge", "Free inodes of the file system."},
       space->FilesFree},
  };
  for (const auto& [family, value] : rows) {
    appendHeader(out, family);
    appendSeries(out, family.name,
                 {{"device", mount.Device}, {"fstype", mount.Fstype}, {"mountpoint", "/"}});
    out += ' ';
    common::AppendDecimal(out, value);
    out += '\n';
  }
  return {};
}

// --- netdev ------------------------------------------------------------------------------------

Collected scrapeNetdev(std::string& out, const MetricsSources& sources) {
  const auto io = sources.IOCounters(/*pernic=*/true);
  // The counters read before a bad line are not written: a scrape shows a whole reading or none.
  if (io.error) return std::unexpected(*io.error);
  using Member = std::uint64_t net::IOCountersStat::*;
  const std::pair<Family, Member> rows[] = {
      {{"node_network_receive_bytes_total", "counter", "Bytes received by the interface."},
       &net::IOCountersStat::BytesRecv},
      {{"node_network_receive_packets_total", "counter", "Packets received by the interface."},
       &net::IOCountersStat::PacketsRecv},
      {{"node_network_receive_errs_total", "counter", "Receive errors of the interface."},
       &net::IOCountersStat::Errin},
      {{"node_network_receive_drop_total", "counter", "Received packets the interface dropped."},
       &net::IOCountersStat::Dropin},
      {{"node_network_transmit_bytes_total", "counter", "Bytes sent by the interface."},
       &net::IOCountersStat::BytesSent},
      {{"node_network_transmit_packets_total", "counter", "Packets sent by the interface."},
       &net::IOCountersStat::PacketsSent},
      {{"node_network_transmit_errs_total", "counter", "Transmit errors of the interface."},
       &net::IOCountersStat::Errout},
      {{"node_network_transmit_drop_total", "counter", "Packets to send the interface dropped."},
       &net::IOCountersStat::Dropout},
  };
  const auto interfaces = uniqueLabels(
      io.value, [](const net::IOCountersStat& s) -> std::string_view { return s.Name; });
  for (const auto& [family, member] : rows) {
    appendHeader(out, family);
    for (const auto& [label, s] : interfaces) {
      appendRow(out, family.name, "device", label, {});
      common::AppendDecimal(out, s->*member);
      out += '\n';
    }
  }
  return {};
}

// --- time --------------------------------------------------------------------------------------

Collected scrapeTime(std::string& out, const MetricsSources& sources) {
  const auto real = sources.Clock(CLOCK_REALTIME);
  const auto boot = real ? sources.Clock(CLOCK_BOOTTIME) : real;
  if (!real) return std::unexpected(real.error());
  if (!boot) return std::unexpected(boot.error());
  // Whole seconds like the stat file's btime, so the value holds still from scrape to scrape.
  const auto boot_at = std::chrono::floor<std::chrono::seconds>(*real - *boot);
  appendHeader(out, "node_boot_time_seconds", "gauge",
               "Time the machine booted, in seconds since the epoch.");
  out += "node_boot_time_seconds ";
  common::AppendDecimal(out, static_cast<std::uint64_t>(boot_at.count()));
  out += "\n";
  appendHeader(out, "node_time_seconds", "gauge", "System time in seconds since the epoch.");
  out += "node_time_seconds ";
  // Whole seconds and the fraction apart: the nanosecond count is beyond a double's precision.
  const auto whole = std::chrono::floor<std::chrono::seconds>(*real);
  appendDouble(
      out, static_cast<double>(whole.count()) + static_cast<double>((*real - whole).count()) / 1e9);
  out += '\n';
  return {};
}

}  // namespace

std::expected<std::chrono::nanoseconds, common::Error> ClockTime(clockid_t clock) {
  timespec ts{};
  if (::clock_gettime(clock, &ts) != 0) return std::unexpected(common::ErrnoError(errno));
  return std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec);
}

std::string MeminfoMetricKey(std::string_view key) {
  std::string name;
  appendMeminfoKey(name, key);
  return name;
}

std::string ScrapeMetrics(int out_fd) {
  return ScrapeMetrics(MetricsSources{}, out_fd);
}

http::Handler ScrapeHandler(int out_fd) {
  return [out_fd](const http::Request&) {
    http::Reply reply;
    reply.content_type = kMetricsContentType;
    reply.body = ScrapeMetrics(out_fd);
    return reply;
  };
}

std::string ScrapeMetrics(const MetricsSources& sources, int out_fd) {
  std::string out;
  out.reserve(32768);  // a 15-CPU host takes about 20 kB
  appendHeader(out, "hostpulse_build_info", "gauge", "The hostpulse version serving, always 1.");
  appendSeries(out, "hostpulse_build_info", {{"version", output::kVersion}});
  out += " 1\n";

  struct Collector {
    std::string_view name;
    std::string_view failure_label;  // as GET / prints it where it reads the same
    Collected (*collect)(std::string&, const MetricsSources&);
  };
  static constexpr Collector kCollectors[] = {
      {"cpu", "get cpu times failed:", scrapeCPU},
      {"meminfo", "get virtual memory failed:", scrapeMeminfo},
      {"loadavg", "get load avg failed:", scrapeLoad},
      // "dist", not "disk": the same failure line as GET / prints, byte for byte.
      {"filesystem", "get dist usage failed:", scrapeFilesystem},
      {"netdev", "get io counters failed:", scrapeNetdev},
      {"time", "get time failed:", scrapeTime},
  };
  bool ok[std::size(kCollectors)];
  for (std::size_t i = 0; i < std::size(kCollectors); ++i) {
    const Collected got = kCollectors[i].collect(out, sources);
    if (!got) output::WriteFailureLine(out_fd, kCollectors[i].failure_label, got.error());
    ok[i] = got.has_value();
  }
  appendHeader(out, "hostpulse_scrape_collector_success", "gauge",
               "Whether a collector of this scrape succeeded (1) or failed (0).");
  for (std::size_t i = 0; i < std::size(kCollectors); ++i) {
    appendSeries(out, "hostpulse_scrape_collector_success", {{"collector", kCollectors[i].name}});
    out += ok[i] ? " 1\n" : " 0\n";
  }
  return out;
}

}  // namespace app::metrics
